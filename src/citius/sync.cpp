/*
 * Runs one synchronisation against the portal and reports each step to the front-end as a JSON
 * event. `run_sync` frames the run with its first and last events; `run_cases` prepares the
 * folder, the session, the unread index and the record of cut-short histories, then passes the
 * cases one by one to `sync_one_case`. Run-level failures travel back through the `fail` callback,
 * while the failure of a single case becomes an event and the loop goes on. The counters belong to
 * `run_sync` and are passed down by reference, so the totals hold even when a run breaks off. The
 * decoders at the end turn the command's JSON arguments into the options.
 */
#include "citius/sync.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <functional>
#include <utility>

#include "citius/detail.hpp"
#include "citius/historico.hpp"
#include "citius/html.hpp"
#include "citius/parties.hpp"
#include "citius/processos.hpp"
#include "citius/secrets.hpp"
#include "citius/session.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"
#include "util/percent.hpp"

namespace citius::sync {
namespace {

using util::Json;

// The other payload builders start from this object, so "type" is set before any other key is
// added.
Json typed(const char* type) {
  Json out = Json::object();
  out["type"] = type;
  return out;
}

Json with_case(const char* type, const std::string& case_id) {
  Json out = typed(type);
  out["caseId"] = case_id;
  return out;
}

// A null `case_id` marks a message about the whole run: the "caseId" key is then left out, not
// sent as null or as an empty string.
Json message_event(const char* type, const std::string* case_id, const std::string& message) {
  Json out = typed(type);
  if (case_id != nullptr) out["caseId"] = *case_id;
  out["message"] = message;
  return out;
}

// An empty optional adds no key at all, so a receiver must test for the key and not for null.
void put(Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

// The part before the first "-", trimmed; none without a "-".
std::optional<std::string_view> before_hyphen(std::string_view number) {
  // "12/20.1-A" gives "12/20.1", cut at the first hyphen, so "12/20.1-A-B" gives the same. The
  // result is a view into the argument and must not outlive it.
  const std::size_t at = number.find('-');
  if (at == std::string_view::npos) return std::nullopt;
  return processos::trim(number.substr(0, at));
}

CitiusError unexpected(std::string message) {
  return CitiusError::create(CitiusErrorCode::UnexpectedResponse, message);
}

// The case header page, or why it could not be fetched.
std::expected<TextResponse, CitiusError> fetch_case_header(CitiusClient& client, const processos::ProcessRef& process) {
  auto page = client.get_text(fmt::format("{}/habilus/myhabilus/dp.aspx?ID={}&UNO={}", client::portal_origin(),
                                          util::percent::encode(process.id, ""),
                                          util::percent::encode(process.uno, "")));
  if (!page) return std::unexpected(page.error());
  // The error page is looked for before the status, so it is refused even when it arrives with a
  // 2xx status, and the message then names the page and not a status number.
  if (html::looks_like_erro_page(page->body, page->final_url)) {
    return std::unexpected(unexpected("dp.aspx redirected to error at " + page->final_url));
  }
  if (!processos::is_2xx(page->status)) {
    return std::unexpected(unexpected(fmt::format("dp.aspx returned HTTP {} at {}", page->status, page->final_url)));
  }
  return page;
}

std::expected<std::vector<notifications::NotificationRow>, CitiusError> fetch_unread_notifications(CitiusClient& client) {
  // No session check is made here: the caller decides whether a failure is only a warning or also
  // a refused login that stops the cases.
  auto page = client.get_text(notifications_path);
  if (!page) return std::unexpected(page.error());
  if (!processos::is_2xx(page->status)) {
    return std::unexpected(
        unexpected(fmt::format("NotCitIndex.aspx returned HTTP {} at {}", page->status, page->final_url)));
  }
  return notifications::parse_notifications_grid(*page->document);
}

// `unread` and `fetch` are decided by the caller. The event goes out before any download starts,
// so "willFetchAttachments" announces an attempt and not its success.
Json movement_event(const std::string& case_id, const historico::HistoricoRow& row, bool unread, bool fetch) {
  Json out = with_case("movement", case_id);
  out["reference"] = row.reference;
  put(out, "occurredAt", row.occurred_at);
  out["name"] = row.name;
  put(out, "destination", row.destination);
  put(out, "quality", row.quality);
  put(out, "partyName", row.party_name);
  out["isUnread"] = unread;
  out["willFetchAttachments"] = fetch;
  return out;
}

Json attachment_event(const std::string& case_id, const std::string& reference,
                      const historico::DownloadedAttachment& file) {
  Json out = with_case("attachment", case_id);
  out["reference"] = reference;
  out["ordinal"] = file.ordinal;
  out["name"] = file.name;
  // A file name in native form need not be valid UTF-8, while JSON text must be. A repaired path
  // can therefore differ from the name on disk when the name holds invalid bytes.
  out["path"] = util::utf8::repair(file.path.native());
  return out;
}

// The movement's documents as "attachment" events, or the warning that stands for them; the
// error of a session that ended and could not be renewed, which ends the case. Every file
// stored gets its event, also when a later document of the movement failed.
std::expected<void, CitiusError> fetch_documents(CitiusClient& client, const runtime::AppHandle& app,
                                                 const std::string& case_id, const historico::HistoricoRow& row,
                                                 const std::filesystem::path& dir, Counters& counters) {
  // The report is filled through the pointer apart from the returned result, which is why its
  // files and warnings can be sent before the result is tested. The caller must have checked that
  // `row.popup_w` holds a value, since it is dereferenced here without a test.
  historico::DownloadReport report;
  auto files = historico::download_attachments(client, *row.popup_w, row.reference, dir, &report);
  for (const historico::DownloadedAttachment& file : report.stored) {
    emit(app, attachment_event(case_id, row.reference, file));
    ++counters.attachments_emitted;
  }
  for (const std::string& warning : report.warnings) emit(app, event::warning(&case_id, warning));
  if (!files) {
    // Only an expired session is handed up to end the case. Another download error costs this
    // movement's remaining documents but lets the next movement go on.
    if (is_session_expired(files.error())) return std::unexpected(files.error());
    emit(app, event::warning(&case_id, fmt::format("failed to download attachments for {}: {}", row.reference,
                                                   files.error().message)));
    return {};
  }
  // The download succeeded yet brought neither a file nor a warning. Without this event the
  // front-end, told that attachments would be fetched, would hear nothing more about them.
  if (report.stored.empty() && report.warnings.empty()) {
    emit(app, event::warning(&case_id, fmt::format("movement {} has a Doc link but attachments were not downloadable",
                                                   row.reference)));
  }
  return {};
}

}  // namespace

namespace event {
Json started() { return typed("started"); }
Json unread_notifications(const std::vector<notifications::NotificationRow>& rows) {
  Json out = typed("unreadNotifications");
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(util::Json(row));
  out["notifications"] = std::move(list);
  return out;
}
Json case_started(const SyncCaseOptions& c) {
  Json out = with_case("caseStarted", c.case_id);
  out["courtCaseNumber"] = c.court_case_number;
  return out;
}
Json case_skipped(const std::string& case_id, const std::string& reason) {
  Json out = with_case("caseSkipped", case_id);
  out["reason"] = reason;
  return out;
}
Json case_movements_planned(const std::string& case_id, std::uint32_t total) {
  Json out = with_case("caseMovementsPlanned", case_id);
  out["total"] = total;
  return out;
}
Json warning(const std::string* case_id, const std::string& message) { return message_event("warning", case_id, message); }
Json error(const std::string* case_id, const std::string& message) { return message_event("error", case_id, message); }
Json case_finished(const std::string& case_id, bool history_incomplete) {
  Json out = with_case("caseFinished", case_id);
  // The key is written only when true; its absence means that the history was walked to its end.
  if (history_incomplete) out["historyIncomplete"] = true;
  return out;
}
Json done(std::uint32_t cases, std::uint32_t movements, std::uint32_t attachments) {
  Json out = typed("done");
  out["casesProcessed"] = cases;
  out["movementsEmitted"] = movements;
  out["attachmentsEmitted"] = attachments;
  return out;
}
}  // namespace event

void send_event(const runtime::AppHandle& app, const char* event, const char* logger_name, const Json& payload) {
  std::string failure;
  try {
    // A false return and a thrown standard exception are brought to one failure text. Neither
    // reaches the caller, so a front-end that cannot be reached does not stop the run.
    if (!app.emit(event, payload)) failure = "the event could not be sent";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) return;
  // No sink and level off unless someone attaches one.
  auto logger = spdlog::get(logger_name);
  // The logger is created on the first failure and found in the registry afterwards. Level off is
  // set before registration, so no other thread can get it from the registry at a louder level.
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(logger_name);
    logger->set_level(spdlog::level::off);
    try {
      // `register_logger` throws when the name is already taken, which happens if two threads both
      // found no logger above. The loser drops its own and uses the registered one.
      spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
      logger = spdlog::get(logger_name);  // registered meanwhile by another thread
    }
  }
  if (logger) logger->warn("failed to emit {} event: {}", event, failure);
}

void emit(const runtime::AppHandle& app, const Json& payload) {
  send_event(app, event_name, "app_lib::citius::sync", payload);
}

std::expected<std::filesystem::path, CitiusError> citius_attachments_dir(const runtime::AppHandle& app) {
  auto cache = app.app_cache_dir();
  if (!cache) return std::unexpected(unexpected("failed to resolve app cache dir: " + cache.error()));
  std::filesystem::path dir = *cache / "citius";
  std::error_code ec;
  // `create_directories` returns false for a folder that already exists, which is no failure here,
  // so the error code is tested and not the return value.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(unexpected("failed to create citius attachments dir: " + ec.message()));
  return dir;
}

// A vector with a linear search keeps the order of first sight, which a map would lose. Rows
// ("1/20", "R1"), ("2/20", "R2"), (" 1/20 ", "R3") give "1/20" with {R1, R3}, then "2/20" with
// {R2}. The set absorbs a reference that is named twice.
std::vector<UnreadIndexEntry> index_unread(const std::vector<notifications::NotificationRow>& rows) {
  std::vector<UnreadIndexEntry> index;
  for (const auto& row : rows) {
    const std::string_view processo = processos::trim(row.processo);
    if (processo.empty() || row.referencia.empty()) continue;
    // This comparison is exact, so numbers that differ only in letter case get separate entries;
    // `unread_refs_for_case` folds the case and joins their references.
    auto entry = std::find_if(index.begin(), index.end(), [&](const auto& e) { return e.processo == processo; });
    if (entry == index.end()) {
      index.push_back({std::string(processo), {row.referencia}});
    } else {
      entry->references.insert(row.referencia);
    }
  }
  return index;
}

std::set<std::string> unread_refs_for_case(const std::vector<UnreadIndexEntry>& index, std::string_view court_case_number) {
  const std::string_view n = processos::trim(court_case_number);
  const auto n_base = before_hyphen(n);
  std::set<std::string> refs;
  for (const auto& entry : index) {
    const auto entry_base = before_hyphen(entry.processo);
    // One side may carry a suffix that the other lacks: the case "12/20" matches the entry
    // "12/20-A", and the case "12/20-A" matches the entry "12/20". The two bases are never
    // compared with each other, so "12/20-A" does not match "12/20-B" and sibling cases keep their
    // unread references apart.
    const bool matches = util::equal_ascii_fold(entry.processo, n) ||
                         (entry_base && util::equal_ascii_fold(*entry_base, n)) ||
                         (n_base && util::equal_ascii_fold(*n_base, entry.processo));
    // There is no early exit: several entries can match one case, and their references are united.
    if (matches) refs.insert(entry.references.begin(), entry.references.end());
  }
  return refs;
}

std::expected<CaseOutcome, CitiusError> sync_one_case(CitiusClient& client, const runtime::AppHandle& app,
                                                      const SyncCaseOptions& c, bool fetch_unread,
                                                      const std::vector<UnreadIndexEntry>& index,
                                                      const std::filesystem::path& dir, Counters& counters,
                                                      bool history_was_incomplete) {
  auto found = processos::search_by_process_number(client, c.court_case_number);
  if (!found) return std::unexpected(found.error());
  // Two layers are unpacked: the outer one tells whether the search worked, the inner one whether
  // it found the process. A process that was not found is a skip and not an error.
  if (!*found) {
    emit(app, event::case_skipped(c.case_id, not_found_reason));
    return CaseOutcome::Skipped;
  }
  // This refers into `found`, which must stay alive and unmoved until the case ends.
  const processos::ProcessRef& process = **found;

  // A header page that cannot be fetched costs a warning and the case goes on without
  // "caseHeader", unless the session has expired: then the later requests of the case are not
  // tried.
  if (auto page = fetch_case_header(client, process); !page) {
    if (is_session_expired(page.error())) return std::unexpected(page.error());
    emit(app, event::warning(&c.case_id, "failed to fetch case header: " + page.error().message));
  } else {
    auto header = detail::parse_case_header(*page->document);
    // A page that arrived but does not parse as a case header skips the case, with the parser's
    // text as the reason. Nothing is asked about parties or history then.
    if (!header) {
      emit(app, event::case_skipped(c.case_id, header.error()));
      return CaseOutcome::Skipped;
    }
    Json out = with_case("caseHeader", c.case_id);
    // The header's fields are merged beside "type" and "caseId" and not nested under a key of
    // their own, so a header field with one of those names would overwrite it.
    out.update(util::Json(*header));
    emit(app, out);
  }

  // The parties follow the same rule as the header page: an expired session ends the case, another
  // failure is a warning, and the history is still walked.
  if (auto parties = parties::fetch_parties(client, process.id, process.uno); !parties) {
    if (is_session_expired(parties.error())) return std::unexpected(parties.error());
    emit(app, event::warning(&c.case_id, "failed to fetch parties: " + parties.error().message));
  } else {
    for (const auto& party : *parties) {
      Json out = with_case("party", c.case_id);
      parties::append_json(out, party);
      emit(app, out);
    }
  }

  const std::set<std::string> known(c.known_references.begin(), c.known_references.end());
  const std::set<std::string> unread = unread_refs_for_case(index, c.court_case_number);

  // After a walk that was cut short, the movements older than those it delivered were never
  // sent, although newer ones are known: this walk goes past the known references.
  std::string stopped;
  auto rows = historico::walk_historico(client, process.id, process.uno, known, &stopped, history_was_incomplete);
  // Unlike the header and the parties, a failed history walk ends the case whatever the error. A
  // walk that was merely cut short is no error: it returns its rows and puts the reason in
  // `stopped`.
  if (!rows) return std::unexpected(rows.error());
  if (!stopped.empty()) emit(app, event::warning(&c.case_id, stopped + "; " + incomplete_history_note));
  // The walk delivers the newest movement first; reversed, the events run from the oldest to the
  // newest. If a session ends halfway through the loop below, the movements not yet sent are thus
  // the newer ones of this walk.
  std::reverse(rows->begin(), rows->end());
  // Sent also when the total is 0, and before the first "movement", so the receiver knows the
  // number to expect.
  emit(app, event::case_movements_planned(c.case_id, static_cast<std::uint32_t>(rows->size())));

  for (const historico::HistoricoRow& row : *rows) {
    const bool is_unread = unread.contains(row.reference);
    // A movement needs a document link, and an unread one also needs `fetch_unread`. With
    // `fetch_unread` false, a read movement with a link is fetched, while an unread one with a
    // link is only announced, with "willFetchAttachments" false.
    const bool will_fetch = row.popup_w.has_value() && (fetch_unread || !is_unread);
    emit(app, movement_event(c.case_id, row, is_unread, will_fetch));
    // Counted as soon as it is sent, so the totals include a movement whose documents then end the
    // case.
    ++counters.movements_emitted;
    if (will_fetch) {
      if (auto fetched = fetch_documents(client, app, c.case_id, row, dir, counters); !fetched)
        return std::unexpected(fetched.error());
    }
  }
  return stopped.empty() ? CaseOutcome::Finished : CaseOutcome::FinishedIncomplete;
}

std::filesystem::path incomplete_histories_file(const std::filesystem::path& data_dir) {
  return data_dir / "citius-incomplete-histories.json";
}

std::expected<std::set<std::string>, std::string> load_incomplete_histories(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // A missing file is the normal state when no history is incomplete and gives an empty set. A
    // file that exists but does not open is an error, which makes the caller treat every case as
    // incomplete.
    if (!std::filesystem::exists(file)) return std::set<std::string>{};
    return std::unexpected("cannot read " + file.string());
  }
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto json = util::json::read_strict(text);
  if (!json || !json->is_array()) return std::unexpected(file.string() + " is damaged");
  std::set<std::string> ids;
  for (const auto& id : *json) {
    // One element that is not a string condemns the whole record: a partial list would make a
    // cut-short case look complete.
    if (!id.is_string()) return std::unexpected(file.string() + " is damaged");
    ids.insert(id.get<std::string>());
  }
  return ids;
}

std::expected<void, std::string> save_incomplete_histories(const std::filesystem::path& file,
                                                           const std::set<std::string>& ids) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + file.parent_path().string() + ": " + ec.message());
  // No ids means no file, the state that `load_incomplete_histories` reads as an empty set.
  // Removing a file that is already absent sets no error code, so this also succeeds when there
  // was none.
  if (ids.empty()) {
    std::filesystem::remove(file, ec);
    if (ec) return std::unexpected("cannot remove " + file.string() + ": " + ec.message());
    return {};
  }
  // The new text goes to a neighbouring file first and replaces the record by a rename, so a
  // failed write leaves the previous record as it was. The inner block closes the stream before
  // the rename, which Windows would otherwise refuse.
  const std::filesystem::path part = file.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << Json(ids).dump();
    // Output is buffered, so a full disk may show only at the flush; testing it here keeps a
    // truncated file from being renamed over the record.
    if (!out.flush()) return std::unexpected("cannot write " + part.string());
  }
  std::filesystem::rename(part, file, ec);
  if (ec) return std::unexpected("cannot write " + file.string() + ": " + ec.message());
  return {};
}

void remove_unfinished_downloads(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error-code forms are used so that a folder that cannot be read ends the loop quietly
  // instead of throwing and failing the run.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Both ends of the name must match: "citius-7.pdf.part" is removed, while the finished
    // "citius-7.pdf" and files of other kinds stay.
    if (name.starts_with("citius-") && name.ends_with(".pdf.part")) {
      // A separate error code is needed because the loop condition reads `ec`: a file that cannot
      // be deleted would otherwise stop the clean-up of those after it.
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

namespace {

// The run after "started"; `fail` ends it with "error" and "done".
std::expected<void, std::string> run_cases(const runtime::AppHandle& app, CitiusClient& client,
                                           const SyncOptions& options, std::uint32_t& cases_processed,
                                           Counters& counters,
                                           const std::function<std::expected<void, std::string>(const std::string&)>& fail) {
  auto dir = citius_attachments_dir(app);
  if (!dir) return fail(dir.error().message);
  // Done before the login, so leftovers go even when the session cannot be opened. It must also
  // come before this run's first download, whose own temporary file would match the pattern.
  remove_unfinished_downloads(*dir);

  auto session = client.ensure_session(secrets::service_name(app.identifier()));
  if (!session) return fail(session.error().message);

  std::vector<notifications::NotificationRow> rows;
  std::optional<CitiusError> refused_before_cases;
  // The unread list is not essential: a failure gives a warning and leaves the index empty. Only a
  // refused login is kept, so that the loop below stops before it sends a request for the first
  // case.
  if (auto fetched = fetch_unread_notifications(client); fetched) {
    rows = std::move(*fetched);
    emit(app, event::unread_notifications(rows));
  } else {
    emit(app, event::warning(nullptr, "failed to fetch unread notifications: " + fetched.error().message));
    if (is_login_refused(fetched.error())) refused_before_cases = fetched.error();
  }
  const std::vector<UnreadIndexEntry> index = index_unread(rows);

  // The cases whose last walk was cut short. When that record cannot be read, every case
  // counts as cut short: a longer walk, but no movement left behind.
  const auto data_dir = app.app_data_dir();
  std::optional<std::filesystem::path> record;
  std::set<std::string> incomplete;
  bool all_incomplete = false;
  if (data_dir) {
    record = incomplete_histories_file(*data_dir);
    if (auto loaded = load_incomplete_histories(*record)) {
      incomplete = std::move(*loaded);
    } else {
      all_incomplete = true;
    }
  } else {
    all_incomplete = true;
  }
  // A record that did not read is written anew once a case has ended.
  bool rewrite = all_incomplete;
  // `insert` and `erase` tell whether the set really changed, so a case whose state stays the same
  // costs no disk write. A complete walk of "c1" writes only if "c1" was recorded before, or if
  // the rewrite is still due. Without a data folder there is no `record`, and the set lives only
  // for this run.
  const auto remember = [&](const SyncCaseOptions& c, bool cut_short) {
    const bool changed = cut_short ? incomplete.insert(c.case_id).second : incomplete.erase(c.case_id) > 0;
    if (!record || (!changed && !rewrite)) return;
    // Cleared before the save, so the forced write is tried once; later saves happen only when the
    // set changes.
    rewrite = false;
    // A failed save is reported only for a cut-short case, where the lost entry matters: a later
    // sync would not know that it must walk past the known references.
    if (auto saved = save_incomplete_histories(*record, incomplete); !saved && cut_short)
      emit(app, event::warning(&c.case_id, "the cut-short history could not be recorded: " + saved.error()));
  };

  // A refused login ends the cases that remain at once: no other login is sent.
  std::optional<CitiusError> refused = std::move(refused_before_cases);
  for (const SyncCaseOptions& c : options.cases) {
    emit(app, event::case_started(c));
    // The remaining cases still get "caseStarted" and then an "error" with the message of the
    // refusal, so none of them vanishes silently from the front-end.
    if (refused) {
      emit(app, event::error(&c.case_id, refused->message));
      continue;
    }
    const bool was_incomplete = all_incomplete || incomplete.contains(c.case_id);
    auto outcome = sync_one_case(client, app, c, options.fetch_unread, index, *dir, counters, was_incomplete);
    // A failed case leaves its entry in the record untouched, is not counted, and gets "error" in
    // place of "caseFinished". The loop goes on unless the login was refused.
    if (!outcome) {
      emit(app, event::error(&c.case_id, outcome.error().message));
      if (is_login_refused(outcome.error())) refused = outcome.error();
    } else if (*outcome != CaseOutcome::Skipped) {
      const bool cut_short = *outcome == CaseOutcome::FinishedIncomplete;
      // Recorded before "caseFinished" is sent, so a warning about a failed save still arrives
      // within the case's events. Skipped cases do not come here, since their history was not
      // walked.
      remember(c, cut_short);
      ++cases_processed;
      emit(app, event::case_finished(c.case_id, cut_short));
    }
  }
  emit(app, event::done(cases_processed, counters.movements_emitted, counters.attachments_emitted));
  return {};
}

}  // namespace

// The result is an error only for failures of the run itself; a run in which cases failed still
// returns success, and those failures show only in the events. The counts live outside the `try`,
// so `fail` can still report them after an exception.
std::expected<void, std::string> run_sync(const runtime::AppHandle& app, CitiusClient& client, const SyncOptions& options) {
  emit(app, event::started());
  std::uint32_t cases_processed = 0;
  Counters counters;
  // Every run that said "started" ends with "done", with the counts so far.
  const auto fail = [&](const std::string& message) -> std::expected<void, std::string> {
    emit(app, event::error(nullptr, message));
    emit(app, event::done(cases_processed, counters.movements_emitted, counters.attachments_emitted));
    return std::unexpected(message);
  };
  try {
    return run_cases(app, client, options, cases_processed, counters, fail);
  } catch (const std::exception& e) {
    return fail(std::string("sync run failed: ") + e.what());
  }
}

}  // namespace citius::sync

namespace util::args {
namespace {

// The record's fields from an object by key or from an array in order.
const Json& record_field(const Json& j, const char* record, std::size_t count, std::size_t index, const char* key) {
  // An array must have exactly `count` elements: ["c1", "1/20"] for `SyncCaseOptions` fails with
  // "invalid length 2, expected struct SyncCaseOptions with 3 elements". For an object only the
  // wanted key is checked. The returned reference points into `j`, which must outlive its use.
  if (j.is_array()) {
    if (j.size() != count) {
      throw TypeError(fmt::format("invalid length {}, expected struct {} with {} elements", j.size(), record, count));
    }
    return j[index];
  }
  if (!j.is_object()) throw TypeError("invalid type: " + type_name(j) + ", expected struct " + record);
  auto it = j.find(key);
  if (it == j.end()) throw TypeError(std::string("missing field `") + key + "`");
  return *it;
}

}  // namespace

citius::sync::SyncCaseOptions Decoder<citius::sync::SyncCaseOptions>::decode(const Json& j) {
  constexpr const char* record = "SyncCaseOptions";
  citius::sync::SyncCaseOptions out;
  // Each index must agree with the field's place in the array form, and the count with the number
  // of fields; a new field needs both changed in every call here. The fields are read in this
  // order, so the first bad one decides the error.
  out.case_id = util::args::decode<std::string>(record_field(j, record, 3, 0, "caseId"));
  out.court_case_number = util::args::decode<std::string>(record_field(j, record, 3, 1, "courtCaseNumber"));
  out.known_references = util::args::decode<std::vector<std::string>>(record_field(j, record, 3, 2, "knownReferences"));
  return out;
}

citius::sync::SyncOptions Decoder<citius::sync::SyncOptions>::decode(const Json& j) {
  constexpr const char* record = "SyncOptions";
  citius::sync::SyncOptions out;
  out.fetch_unread = util::args::decode<bool>(record_field(j, record, 2, 0, "fetchUnread"));
  // The elements are decoded by the record decoder above, so each case may itself be an object or
  // an array, whichever form the outer value has.
  out.cases = util::args::decode<std::vector<citius::sync::SyncCaseOptions>>(record_field(j, record, 2, 1, "cases"));
  return out;
}

}  // namespace util::args
