// The keychain: secret texts stored by the operating system, found by service and account.
//
// Linux backend: the Secret Service (libsecret), as served by gnome-keyring. Every call
// blocks the calling thread for one request to the store.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform::keychain {

// The Secret Service schema of every item: attributes "service" and "account".
inline constexpr const char* kSchemaName = "rozi.kelmora.tavrinco.Credential";

enum class ErrorKind {
  NoEntry,   // the store has no item for this service and account
  Locked,    // the store holds the item in a locked keyring: it can be neither read nor removed
  Invalid,   // the entry cannot be built (empty service or account)
  Platform,  // the store failed; the message is its own text
};

struct Error {
  ErrorKind kind;
  std::string message;
};

class Entry {
 public:
  // Refuses an empty service or account.
  static std::expected<Entry, Error> create(std::string_view service, std::string_view account);

  // A locked keyring is ErrorKind::Locked, never NoEntry; reading never asks the desktop to
  // unlock it.
  std::expected<std::string, Error> get_secret() const;
  // Creates the item, or replaces the secret of the existing one.
  std::expected<void, Error> set_secret(std::string_view secret) const;
  // Removes nothing while a matching item is locked.
  std::expected<void, Error> delete_secret() const;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  Entry(std::string service, std::string account) : service_(std::move(service)), account_(std::move(account)) {}
  std::string service_;
  std::string account_;
};

}  // namespace platform::keychain
