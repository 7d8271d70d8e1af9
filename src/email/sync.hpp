// One mailbox sync run: the gate, the "email-sync" events, the provider's download (IMAP or
// Microsoft Graph, chosen by the kind of the stored secret) and the storing of what it
// brought into the mail cache, with the mailbox status the run leaves behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "email/cache.hpp"
#include "email/graph_sync.hpp"
#include "email/imap.hpp"
#include "email/parse.hpp"
#include "email/state.hpp"
#include "runtime/app_handle.hpp"
#include "util/json.hpp"

namespace email::sync {

inline constexpr std::size_t kRunBudget = 40;
// How long a row stays after it was marked vanished: a message that moved is matched to it by
// its Message-ID when it turns up in its new folder, which a mailbox left closed for a while
// or walking back through a backlog 40 messages a run may see only days later. Then the row
// goes, with its attachments.
inline constexpr std::chrono::days kVanishedKept{14};
inline constexpr std::string_view kEventName = "email-sync";
inline constexpr std::string_view kAlreadyRunning = "sync already running";
inline constexpr std::string_view kMailboxNotFound = "mailbox not found";
inline constexpr std::string_view kSecretMissing = "mailbox secret is missing";
inline constexpr std::string_view kMailboxRemoved = "mailbox was removed while it synchronised";

struct EmailSyncEvent {
  std::string account_id;
  std::string kind;  // "started", "finished", "error", or "warning" (one message kept unread)
  std::optional<std::string> folder;
  std::optional<std::string> provider_message_id;
  std::optional<std::string> message;
};

// {"accountId", "kind", "folder", "providerMessageId", "message"}, absent values as null.
void to_json(util::Json& j, const EmailSyncEvent& event);

// Sends "email-sync" to every listener; a failed send is ignored.
void emit(const runtime::AppHandle& app, std::string_view account_id, std::string_view kind,
          const std::optional<std::string>& folder = std::nullopt,
          const std::optional<std::string>& provider_message_id = std::nullopt,
          const std::optional<std::string>& message = std::nullopt);

// The first row of list_accounts with that id, byte for byte; "mailbox not found" otherwise.
cache::Result<cache::AccountRow> account_row(cache::Connection& db, std::string_view account_id);

// The cache key of an IMAP message. A UID names a message only within one folder and one
// UIDVALIDITY, so all three make the key: "<folder>:<uidvalidity>:<uid>" (the two numbers in
// decimal; read from the right, the key is unambiguous whatever the folder's name holds).
std::string imap_message_key(std::string_view folder, std::int64_t uid_validity, std::string_view uid);

// The UIDVALIDITY of a folder among the states of a run; 0 when it has none.
std::int64_t folder_validity(const imap::FolderStates& states, std::string_view folder);

// The provider message id of the vanished row that a message with this Message-ID and sender
// is re-keyed from: the one reconcile_vanished chooses among the mailbox's vanished rows (the
// first in the order of their keys), of which only those whose Message-ID may match are read.
cache::Result<std::optional<std::string>> vanished_twin(cache::Connection& db, std::string_view account_id,
                                                        std::string_view message_id, std::string_view sender);

// Stores one message with its attachments: a vanished row with the same Message-ID and
// sender (vanished_twin) is re-keyed onto it, otherwise the message is upserted by its key;
// its attachment rows are replaced. All of it is applied, or on the first statement error
// none of it.
cache::Status store_parsed(cache::Connection& db, std::string_view account_id, std::string_view provider_message_id,
                           std::string_view folder, const parse::ParsedMessage& parsed,
                           std::span<const std::uint8_t> raw);

// Stores the items of a Graph run (removals mark their row vanished), then the cursors. The
// folder checks of the run mark vanished, when a pass that began after an expired link ends,
// the folder's stored messages that the pass did not list; `since_day` is the normalised
// start date, if any. A run stores the same way as it downloads, one item at a time.
cache::Status store_graph(cache::Connection& db, std::string_view account_id,
                          const std::vector<graph::FetchedMail>& items, const std::vector<graph::CursorUpdate>& cursors,
                          const std::vector<graph::FolderCheck>& checks = {},
                          const std::optional<std::string>& since_day = std::nullopt);

// Every stored folder state of the mailbox, in the cache's folder-path order.
cache::Result<imap::FolderStates> folder_states(cache::Connection& db, std::string_view account_id);

// For each folder state with a UIDVALIDITY, the UIDs of the folder's visible messages stored
// under it: what a run need not fetch again.
cache::Result<imap::HeldUids> held_uids(cache::Connection& db, std::string_view account_id,
                                       const imap::FolderStates& states);

// Deletes the mailbox's rows vanished longer than kVanishedKept, with their attachments, and
// gives the space back.
cache::Status prune_vanished(cache::Connection& db, std::string_view account_id);

// Every stored Graph cursor of the mailbox.
cache::Result<std::vector<graph::StoredCursor>> graph_cursors(cache::Connection& db, std::string_view account_id);

// What kind of failure ended a run; it decides the status and the events the run leaves.
enum class FailureKind {
  other,            // before the provider was asked, or saving its secret: no event, the status stays
  provider,         // talking to the provider: "needs_reauth" and an "error" event
  storing,          // storing what the provider brought: an "error" event, the status stays
  mailbox_removed,  // disconnected while the run downloaded: as storing, and nothing of it is kept
};

// How a run failed: the kind, and the text the reply and the "error" event carry.
struct RunFailure {
  FailureKind kind = FailureKind::other;
  std::string message;
};

// The run proper: the mailbox row, its secret and folder choice, the download and the store.
// A coroutine: a Graph run's throttling waits hold no worker. `state` is the application's
// managed state and outlives it.
asio::awaitable<std::expected<void, RunFailure>> run_inner(runtime::AppHandle app, EmailState& state,
                                                           std::string account_id);

// The whole command: gate, "started", run_inner, the status and the closing event.
graph::Task<void> run(runtime::AppHandle app, EmailState& state, std::string account_id);

}  // namespace email::sync
