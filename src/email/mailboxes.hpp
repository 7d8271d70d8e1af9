// The mailbox setup and status commands' own records and helpers: finding a mailbox's row,
// its status record, and the IMAP login taken from a form (or the stored secret).
//
// The command handlers themselves are declared in email/commands.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "email/cache.hpp"
#include "email/state.hpp"
#include "runtime/app_handle.hpp"
#include "util/json.hpp"

namespace email::commands {

inline constexpr std::int64_t kMinimumIntervalSecs = 300;

struct EmailAccountStatus {
  std::string id;
  std::string provider;
  std::string address;
  std::int64_t interval_secs = 0;
  std::optional<std::int64_t> last_sync_at;
  std::string status;
  bool running = false;  // never consults the run gate
};

struct MailboxSettings {
  std::string address;
  std::string provider;
  std::string host;
  std::string username;
  std::optional<std::string> sync_since;
  std::vector<std::string> folder_ids;
};

struct MailboxFolderList {
  std::string address;
  std::optional<std::string> sync_since;
  std::vector<MailboxFolderChoice> folders;
};

struct ImapLoginParts {
  std::string host;
  std::string username;
  std::string password;
  bool operator==(const ImapLoginParts&) const = default;
};

void to_json(util::Json& j, const EmailAccountStatus& status);
void to_json(util::Json& j, const MailboxSettings& settings);
void to_json(util::Json& j, const MailboxFolderList& list);

EmailAccountStatus status_of(const cache::AccountRow& row);

// The mailbox's row, under one hold of the cache lock; "mailbox not found" when there is none.
std::expected<cache::AccountRow, std::string> find_account(const runtime::AppHandle& app, EmailState& state,
                                                           std::string_view id);
std::expected<EmailAccountStatus, std::string> account_status(const runtime::AppHandle& app, EmailState& state,
                                                              std::string_view id);

// Host, user name and password for an IMAP login. An empty password takes the stored secret
// of `account_id` (and its user name and host where those are blank); a blank host is
// "imap." and the address's domain.
std::expected<ImapLoginParts, std::string> imap_login_parts(std::string_view address, std::string_view host,
                                                            std::string_view username, std::string_view password,
                                                            const std::optional<std::string>& account_id);

// Whether moving the start date from `old_since` to `new_since` takes in older mail, so
// that the folder cursors must be cleared.
bool start_moved_earlier(const std::optional<std::string>& old_since, const std::optional<std::string>& new_since);

// Milliseconds since the epoch (0 before it), and whether a mailbox is due at `now_ms`.
std::int64_t now_millis();
bool sync_due_at(const cache::AccountRow& row, std::int64_t now_ms);

}  // namespace email::commands
