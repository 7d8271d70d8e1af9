// The IMAP client of the mail code: an authenticated connection over TLS (verified against
// the compiled-in trust roots before LOGIN is sent), the folder listing with its default
// ticks, and the incremental download of chosen folders newest first within a budget.
//
// Every operation blocks the calling task until the server has answered, within the limits
// of platform::limits: connecting and the TLS handshake within `connect`; each command
// (greeting, LOGIN, LIST, SELECT, SEARCH, FETCH, LOGOUT) within `request` from its start, and
// failing once fewer than `stall_bytes` arrive in a `stall` window. The error text names the
// limit ("connect limit", "stall limit", "request limit").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "email/cache.hpp"
#include "email/parse.hpp"

namespace email::imap {

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::uint16_t kDefaultPort = 993;
inline constexpr std::string_view kNoAddress = "could not resolve to any address";
inline constexpr std::string_view kInvalidDnsName = "invalid dns name";
inline constexpr std::string_view kLoginFailed = "IMAP login failed: ";
// The server or the network ended the connection in the middle of a command.
inline constexpr std::string_view kConnectionCut = "the connection to the mail server was cut";

struct FolderChoice {
  std::string id;    // the mailbox name exactly as the server lists it
  std::string name;  // the same name, for display
  bool checked = false;
  bool operator==(const FolderChoice&) const = default;
};

struct FetchedMail {
  std::string uid;     // decimal, no leading zeros
  std::string folder;  // the mailbox name it was fetched from
  parse::ParsedMessage parsed;  // parse::unreadable() when the bytes could not be read
  cache::Bytes raw;
  bool unreadable = false;
};

// A downloaded message as a streaming run hands it over: `raw` points into the server's
// response and lives only during the call that receives it.
struct Downloaded {
  std::string_view uid;
  std::string_view folder;
  const parse::ParsedMessage& parsed;  // parse::unreadable() when the bytes could not be read
  std::span<const std::uint8_t> raw;
  bool unreadable = false;
};

// Receives a streaming run as it goes. An error of either call ends the run with it.
struct RunSink {
  // A folder was selected and searched: its new state (as it will be once its messages are
  // stored) and every UID its search found, ascending. Called before its first message.
  std::function<Result<void>(std::string_view folder, const cache::FolderState& state,
                             std::span<const std::uint32_t> found)>
      searched;
  // One message, in folder order and then in response order.
  std::function<Result<void>(const Downloaded& message)> fetched;
};

// How a streaming run failed: talking to the server, or in one of the sink's calls.
struct RunFailure {
  std::string message;
  bool in_sink = false;
};

// What a streaming run leaves: the states of the folders it synchronised and the number of
// bytes it downloaded.
struct StreamedRun {
  std::vector<std::pair<std::string, cache::FolderState>> states;
  std::size_t downloaded_bytes = 0;
};

// Messages are downloaded in batches of at most this many bytes (as the server announced
// their sizes), a larger message alone; a run holds one batch at a time.
inline constexpr std::size_t kBatchBytes = 8u << 20;

// Folder path and state pairs.
using FolderStates = std::vector<std::pair<std::string, cache::FolderState>>;

// Folder path and the UIDs the mail cache holds of it under the folder's stored UIDVALIDITY,
// ascending.
using HeldUids = std::vector<std::pair<std::string, std::vector<std::uint32_t>>>;

struct FolderSync {
  std::vector<FetchedMail> messages;
  cache::FolderState state;
  std::vector<std::uint32_t> found;  // every UID the folder's search found, ascending
};

struct MailboxSync {
  std::vector<FetchedMail> messages;  // folder order, then response order
  FolderStates states;                // every folder that was synchronised
  // For each entry of `states`, in the same order: the UIDs its search found, ascending.
  std::vector<std::vector<std::uint32_t>> found;
};

// The selection attributes of one listed mailbox.
struct MailboxAttributes {
  bool noselect = false;
  bool junk = false;
  bool trash = false;
};

// One authenticated connection; dropping it closes the socket without LOGOUT.
class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  Impl& impl() { return *impl_; }
  // Sends LOGOUT and closes the connection; its outcome is for the caller to ignore or not.
  Result<void> logout();

 private:
  std::unique_ptr<Impl> impl_;
};

// "host" or "host:port": only the last ":" is considered, and only a decimal 16-bit value
// after it (an optional "+" first) is taken as the port; otherwise the whole text and 993.
std::pair<std::string, std::uint16_t> split_host(std::string_view address);

// Whether the text is a DNS name that may be presented and checked as a server name.
bool valid_dns_name(std::string_view host);

// The attributes of a LIST answer ("\Noselect", "\Junk", ...) compared with ASCII case ignored.
MailboxAttributes classify_attributes(const std::vector<std::string>& attributes);

// The folder's starting state for a SELECT that reported `validity`: the stored one when its
// validity is the same, otherwise a fresh one.
cache::FolderState start_state(const std::optional<cache::FolderState>& stored, std::int64_t validity);

// The UIDs to request from the search result, newest first, at most `budget` of them. With
// `held` (the UIDs the cache already holds, ascending): every found UID not held, so that what
// one run leaves for lack of budget is taken by the next ones, wherever it lies. Without it,
// from the state alone: new ones above highest_uid, everything when nothing was fetched yet,
// older ones below backfill_uid.
std::vector<std::uint32_t> take_uids(std::vector<std::uint32_t> found, const cache::FolderState& state,
                                     std::size_t budget, const std::vector<std::uint32_t>* held = nullptr);

// The state after the taken UIDs were requested; nothing taken marks the history complete.
cache::FolderState advance(cache::FolderState state, const std::vector<std::uint32_t>& taken);

// TCP to the first address that accepts, TLS verified against the trust roots, then LOGIN.
Result<Connection> connect(std::string_view host, std::string_view username, std::string_view password);

// Connects and logs out again: the connection test of a stored mailbox.
Result<void> login(std::string_view host, std::string_view username, std::string_view password);

Result<std::vector<FolderChoice>> list_folders(Connection& connection);

// Connects, lists and logs out (the LOGOUT's outcome is ignored).
Result<std::vector<FolderChoice>> list_folder_choices(std::string_view host, std::string_view username,
                                                      std::string_view password);

// One folder's new messages within `budget` (at least 1) and its new state. `held` are the
// UIDs the cache holds under the stored state's UIDVALIDITY (see take_uids); a changed
// UIDVALIDITY makes them name nothing.
Result<FolderSync> sync_folder(Connection& connection, std::string_view folder, const std::optional<std::string>& since,
                               const std::optional<cache::FolderState>& stored, std::size_t budget,
                               const std::vector<std::uint32_t>* held = nullptr);

// The UIDs of one folder's download split into batches, in their order: each batch holds at
// most `limit` bytes by the announced sizes, or one message that is larger alone. A UID
// without an announced size counts as empty.
std::vector<std::vector<std::uint32_t>> batches(const std::vector<std::uint32_t>& uids,
                                                const std::vector<std::pair<std::uint32_t, std::uint64_t>>& sizes,
                                                std::size_t limit);

// The selected folders the server lists, in its order, sharing `budget` over one connection;
// each message is handed to `sink` as soon as its batch has arrived, and dropped after. `held`
// names, by folder, the UIDs the cache holds (see sync_folder); a folder it does not name holds
// none.
std::expected<StreamedRun, RunFailure> sync_folders_streamed(std::string_view host, std::string_view username,
                                                             std::string_view password,
                                                             const std::optional<std::string>& since,
                                                             const std::vector<std::string>& selected,
                                                             const FolderStates& stored, std::size_t budget,
                                                             const RunSink& sink, const HeldUids* held = nullptr);

// The selected folders the server lists, in its order, sharing `budget` over one connection.
// Everything downloaded is held: for tests and tools, not for a run.
Result<MailboxSync> sync_folders(std::string_view host, std::string_view username, std::string_view password,
                                 const std::optional<std::string>& since, const std::vector<std::string>& selected,
                                 const FolderStates& stored, std::size_t budget, const HeldUids* held = nullptr);

}  // namespace email::imap
