// Graph folder synchronisation: each chosen folder advances by at most one page from its
// stored cursor (delta road, or the "backfill:" road back through older messages), within a
// budget of items for the whole call; a page the budget cut short is finished by later runs. Nothing is stored here: the caller stores what a run
// hands over (sync_folders_streamed) or the result (sync_folders).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "email/graph.hpp"
#include "email/parse.hpp"
#include "email/secrets.hpp"

namespace email::graph {

inline constexpr std::string_view kBackfillPrefix = "backfill:";
// A delta page that held more items than its run could examine is read again by the next
// run, which goes on after the items examined before: "resume:<count>:<digest>:<page URL>",
// the digest (16 hexadecimal digits) of the ids examined. Nothing on a page is passed over
// unexamined.
inline constexpr std::string_view kResumePrefix = "resume:";

// One collected item. A removed one carries only id and folder.
struct FetchedMail {
  std::string id;      // the Graph message id (provider_message_id)
  std::string folder;  // the folder's path
  parse::ParsedMessage parsed;
  std::vector<std::uint8_t> raw;
  bool removed = false;
  bool unreadable = false;  // parsed is parse::unreadable()
};

// A folder's new cursor; empty means no cursor.
struct CursorUpdate {
  std::string folder_id;
  std::string cursor;
  bool operator==(const CursorUpdate&) const = default;
};

// A stored cursor: folder id and optional cursor text.
using StoredCursor = std::pair<std::string, std::optional<std::string>>;

// What one folder's page says of the messages the folder holds, for the check that follows a
// restart from an initial delta (a stored link that expired): the stored messages of the
// folder that the whole new pass does not list are gone from it.
struct FolderCheck {
  std::string folder;                // the folder's path
  bool restarted = false;            // this page begins a new pass after an expired link
  std::vector<std::string> listed;   // every message id on the page, examined or not
  bool complete = false;             // the pass ends with this page (its delta link is the cursor)
};

struct SyncResult {
  std::vector<FetchedMail> items;
  EmailSecret secret;  // as ensure_fresh left it
  std::vector<CursorUpdate> cursors;
  std::vector<FolderCheck> checks;  // one for each folder that read a page
};

// Receives a streaming run as it goes. An error of either call ends the run with it.
struct RunSink {
  // A folder's page was read: its check (`complete` is not known yet). Called before the
  // folder's first item.
  std::function<std::expected<void, std::string>(const FolderCheck& check)> page;
  // One item, in the order collected; it lives only during the call.
  std::function<std::expected<void, std::string>(const FetchedMail& item)> fetched;
};

// How a streaming run failed: talking to Graph, or in one of the sink's calls. A run that the
// sink ended had refreshed the secret already: `secret` is it, as ensure_fresh left it.
struct RunFailure {
  std::string message;
  bool in_sink = false;
  std::optional<EmailSecret> secret;
};

// What a streaming run leaves: everything of SyncResult but the items, and the number of
// bytes it downloaded.
struct StreamedRun {
  EmailSecret secret;  // as ensure_fresh left it
  std::vector<CursorUpdate> cursors;
  std::vector<FolderCheck> checks;  // one for each folder that read a page
  std::size_t downloaded_bytes = 0;
};

// One folder's road as it went: its items were handed to the sink.
struct FolderSync {
  std::size_t collected = 0;  // items handed over, downloads and removals
  std::size_t downloaded_bytes = 0;
  std::optional<std::string> cursor;  // always present after backfill
  FolderCheck check;
};

// The whole call: ensure_fresh, the folder listing, then each chosen folder in listing
// order while fewer than `budget` items are collected. Each item is handed to `sink` as soon
// as it is downloaded, and dropped after. Any failure fails the whole call.
asio::awaitable<std::expected<StreamedRun, RunFailure>> sync_folders_streamed(
    EmailSecret secret, std::optional<std::string> sync_since, std::vector<std::string> chosen,
    std::vector<StoredCursor> cursors, std::size_t budget, const RunSink& sink);

// The same, with every item held in the result: for tests and tools, not for a run.
Task<SyncResult> sync_folders(EmailSecret secret, std::optional<std::string> sync_since,
                              std::vector<std::string> chosen, std::vector<StoredCursor> cursors, std::size_t budget);

// The delta road for one folder: examines at most `limit` items of one page.
Task<FolderSync> sync_folder(EmailSecret secret, GraphFolder folder, std::optional<std::string> sync_since,
                             std::optional<std::string> cursor, std::size_t limit, const RunSink& sink);

// The backfill road: messages received strictly before `before`, newest first.
Task<FolderSync> backfill(EmailSecret secret, GraphFolder folder, std::string before,
                          std::optional<std::string> sync_since, std::size_t limit, const RunSink& sink);

std::string initial_delta_url(std::string_view folder_id, const std::optional<std::string>& sync_since);
std::string backfill_url(std::string_view folder_id, std::string_view received_before,
                         const std::optional<std::string>& sync_since, std::size_t page_size);

}  // namespace email::graph
