// A keyring of its own in the Secret Service of the session bus (scripts/with-keyring's private
// gnome-keyring), that a test fills, locks and unlocks without touching the default keyring the
// other tests use at the same time. Removed with the object.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

class PrivateKeyring {
 public:
  // Creates the keyring, unlocked. Failures are gtest failures (see ok()).
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  bool ok() const { return !path_.empty(); }
  // Stores a keychain item (as platform::keychain::Entry would) in this keyring.
  bool store(std::string_view service, std::string_view account, std::string_view secret);
  bool lock();
  bool unlock();

 private:
  std::string path_;  // the collection's object path
};

}  // namespace testsupport
