// Runs against the Secret Service of the session bus (gnome-keyring in scripts/test).
#include "platform/keychain.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "private_keyring.hpp"

namespace {

using platform::keychain::Entry;
using platform::keychain::ErrorKind;

// Exercises keychain entries against a running Secret Service: refused names, the life of a secret
// from absent to deleted, and a locked keyring. Service names carry the process id, so parallel
// runs do not meet each other's secrets. The locked case uses a keyring of its own, which it can
// lock and unlock, and expects its error to differ from that of an absent entry.
std::string unique_service() { return "rozi.kelmora.tavrinco.test." + std::to_string(::getpid()); }

TEST(Keychain, RefusesEmptyServiceOrAccount) {
  for (auto [service, account] : {std::pair{"", "a"}, std::pair{"s", ""}, std::pair{"", ""}}) {
    auto entry = Entry::create(service, account);
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().kind, ErrorKind::Invalid);
  }
}

TEST(Keychain, SetReadReplaceAndDelete) {
  auto entry = Entry::create(unique_service(), "credentials");
  ASSERT_TRUE(entry.has_value());
  // A second account under the same service shows that replacing and deleting touch only the entry
  // they are called on.
  auto other = Entry::create(unique_service(), "preferences");
  ASSERT_TRUE(other.has_value());

  auto missing = entry->get_secret();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::NoEntry) << missing.error().message;

  ASSERT_TRUE(entry->set_secret(R"({"username":" ana ","password":"p\u00e1ss"})").has_value());
  ASSERT_TRUE(other->set_secret("{}").has_value());
  // The literal is raw, so its backslash sequence is plain text; it and the blanks around the name
  // must come back unchanged.
  EXPECT_EQ(entry->get_secret().value(), R"({"username":" ana ","password":"p\u00e1ss"})");

  ASSERT_TRUE(entry->set_secret("second").has_value());
  EXPECT_EQ(entry->get_secret().value(), "second");
  EXPECT_EQ(other->get_secret().value(), "{}");

  ASSERT_TRUE(entry->delete_secret().has_value());
  // Deleting twice is reported as an absent entry, not as success.
  auto again = entry->delete_secret();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::NoEntry);
  EXPECT_EQ(entry->get_secret().error().kind, ErrorKind::NoEntry);
  EXPECT_EQ(other->get_secret().value(), "{}");
  ASSERT_TRUE(other->delete_secret().has_value());
}

TEST(Keychain, ALockedKeyringIsAnErrorNeverNoEntry) {
  testsupport::PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ok());
  const std::string service = unique_service() + ".locked";
  ASSERT_TRUE(keyring.store(service, "credentials", "kept"));
  auto entry = Entry::create(service, "credentials");
  ASSERT_TRUE(entry.has_value());
  // The entry is read once while unlocked, so the failure below can only come from the lock.
  EXPECT_EQ(entry->get_secret().value(), "kept");

  ASSERT_TRUE(keyring.lock());
  // A caller that took "locked" for "absent" might treat a saved secret as lost, so reading and
  // deleting must both report the lock.
  auto read = entry->get_secret();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ErrorKind::Locked);
  EXPECT_EQ(read.error().message, "the keyring is locked");
  auto deleted = entry->delete_secret();
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().kind, ErrorKind::Locked);
  EXPECT_EQ(deleted.error().message, "the keyring is locked");
  // Another account of the same service is still simply absent.
  EXPECT_EQ(Entry::create(service, "preferences")->get_secret().error().kind, ErrorKind::NoEntry);

  ASSERT_TRUE(keyring.unlock());
  EXPECT_EQ(entry->get_secret().value(), "kept") << "a refused delete removes nothing";
  ASSERT_TRUE(entry->delete_secret().has_value());
  EXPECT_EQ(entry->get_secret().error().kind, ErrorKind::NoEntry);
}

}  // namespace
