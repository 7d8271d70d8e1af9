// The case synchronisation run (citius_sync): the unread notifications once, then for each
// case its header, parties and new movements with their documents, every step sent to the
// front-end as the event "citius-sync".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "citius/client.hpp"
#include "citius/error.hpp"
#include "citius/notifications.hpp"
#include "runtime/app_handle.hpp"
#include "util/args.hpp"
#include "util/json.hpp"

namespace citius::sync {

inline constexpr char event_name[] = "citius-sync";
inline constexpr char notifications_path[] = "/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0";
inline constexpr char not_found_reason[] = "process not found in CITIUS Processos search";

struct SyncCaseOptions {
  std::string case_id;
  std::string court_case_number;  // untrimmed for the search, trimmed for the unread matching
  std::vector<std::string> known_references;
};

struct SyncOptions {
  bool fetch_unread = false;
  std::vector<SyncCaseOptions> cases;
};

struct UnreadIndexEntry {
  std::string processo;  // trimmed, never empty
  std::set<std::string> references;
};

// The counters that sync_one_case adds to.
struct Counters {
  std::uint32_t movements_emitted = 0;
  std::uint32_t attachments_emitted = 0;
};

// The payloads of "citius-sync", first key "type", absent optional fields left out.
namespace event {
util::Json started();
util::Json unread_notifications(const std::vector<notifications::NotificationRow>& rows);
util::Json case_started(const SyncCaseOptions& c);
util::Json case_skipped(const std::string& case_id, const std::string& reason);
util::Json case_movements_planned(const std::string& case_id, std::uint32_t total);
util::Json warning(const std::string* case_id, const std::string& message);
util::Json error(const std::string* case_id, const std::string& message);
// "historyIncomplete": true only when the history walk was cut short.
util::Json case_finished(const std::string& case_id, bool history_incomplete = false);
util::Json done(std::uint32_t cases, std::uint32_t movements, std::uint32_t attachments);
}  // namespace event

// Sends the payload as "citius-sync"; a failed send is logged at warning level on
// "app_lib::citius::sync" and otherwise ignored.
void emit(const runtime::AppHandle& app, const util::Json& payload);
// Sends the payload under the event name; a failed send is logged as "failed to emit
// <event> event: <cause>" at warning level on the named logger (created off, without sink).
void send_event(const runtime::AppHandle& app, const char* event, const char* logger_name, const util::Json& payload);

// The folder "citius" of the application's cache folder, created with its parents.
std::expected<std::filesystem::path, CitiusError> citius_attachments_dir(const runtime::AppHandle& app);

// Removes the temporary files of downloads that never ended (the program stopped during
// one): runs are serial, so no download is under way when a run starts.
void remove_unfinished_downloads(const std::filesystem::path& dir);

// Process numbers (trimmed) with the references their rows name, in order of first sight;
// rows with an empty number or reference are left out.
std::vector<UnreadIndexEntry> index_unread(const std::vector<notifications::NotificationRow>& rows);
// The references of the entries whose number is the case's (trimmed), or equals it up to a
// "-" suffix on either side; ASCII letters compared without case.
std::set<std::string> unread_refs_for_case(const std::vector<UnreadIndexEntry>& index, std::string_view court_case_number);

// How a case that did not fail ended.
enum class CaseOutcome { Skipped, Finished, FinishedIncomplete };

// What the warning of a cut-short history adds to the walk's reason.
inline constexpr char incomplete_history_note[] =
    "the history is incomplete; the older movements come with a later sync";

// One case after its "caseStarted": worked through (completely, or with a history walk cut
// short), skipped, or the error of the search or the history that ends it. With
// `history_was_incomplete` the walk goes past the known references (see walk_historico).
std::expected<CaseOutcome, CitiusError> sync_one_case(CitiusClient& client, const runtime::AppHandle& app,
                                                      const SyncCaseOptions& c, bool fetch_unread,
                                                      const std::vector<UnreadIndexEntry>& index,
                                                      const std::filesystem::path& dir, Counters& counters,
                                                      bool history_was_incomplete = false);

// The record of the cases whose last history walk was cut short: a JSON array of caseIds in
// the application's data folder, absent when there is none.
std::filesystem::path incomplete_histories_file(const std::filesystem::path& data_dir);
std::expected<std::set<std::string>, std::string> load_incomplete_histories(const std::filesystem::path& file);
std::expected<void, std::string> save_incomplete_histories(const std::filesystem::path& file,
                                                           const std::set<std::string>& ids);

// The whole run on the locked client; the message of a run-level failure.
std::expected<void, std::string> run_sync(const runtime::AppHandle& app, CitiusClient& client, const SyncOptions& options);

}  // namespace citius::sync

namespace util::args {
// Read from an object by key (other keys ignored) or an array of the fields in order.
template <>
struct Decoder<citius::sync::SyncCaseOptions> {
  static citius::sync::SyncCaseOptions decode(const Json& j);
};
template <>
struct Decoder<citius::sync::SyncOptions> {
  static citius::sync::SyncOptions decode(const Json& j);
};
}  // namespace util::args
