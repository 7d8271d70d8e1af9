/*
 * Runs one import and reports it as a stream of JSON events whose "type" tells them apart.
 * run_import sends started, opens the session, lists the active processes, then sends a process
 * event for each one that has a number, and closes with done. Only a failed session or listing
 * makes the run fail; trouble with a single process becomes a warning and the loop goes on.
 */
#include "citius/import.hpp"

#include <optional>

#include "citius/parties.hpp"
#include "citius/processos.hpp"
#include "citius/secrets.hpp"
#include "citius/session.hpp"
#include "citius/sync.hpp"

namespace citius::import {
namespace {

using util::Json;

Json typed(const char* type) {
  Json out = Json::object();
  out["type"] = type;
  return out;
}

// The processes of the tree, once the session stands.
std::expected<std::vector<processos::ProcessRef>, CitiusError> read_tree(const runtime::AppHandle& app,
                                                                         CitiusClient& client) {
  // The listing is requested only after the session stands; a session error is returned as it is.
  if (auto session = client.ensure_session(secrets::service_name(app.identifier())); !session)
    return std::unexpected(session.error());
  return processos::list_active_processes(client);
}

}  // namespace

namespace event {
Json started() { return typed("started"); }
Json process(const std::string& court_case_number, const std::string& label, const std::vector<std::string>& lawyer_emails) {
  Json out = typed("process");
  out["courtCaseNumber"] = court_case_number;
  out["label"] = label;
  out["lawyerEmails"] = lawyer_emails;
  return out;
}
Json warning(const std::string* court_case_number, const std::string& message) {
  Json out = typed("warning");
  // Without a number the key is left out altogether, not sent as null.
  if (court_case_number != nullptr) out["courtCaseNumber"] = *court_case_number;
  out["message"] = message;
  return out;
}
Json error(const std::string& message) {
  Json out = typed("error");
  out["message"] = message;
  return out;
}
Json done(std::uint32_t processes) {
  Json out = typed("done");
  out["processesEmitted"] = processes;
  return out;
}
}  // namespace event

void emit(const runtime::AppHandle& app, const Json& payload) {
  sync::send_event(app, event_name, "app_lib::citius::import", payload);
}

std::expected<void, std::string> run_import(const runtime::AppHandle& app, CitiusClient& client) {
  emit(app, event::started());
  auto processes = read_tree(app, client);
  if (!processes) {
    emit(app, event::error(processes.error().message));
    // done follows the error too, so a receiver can take it as the end of the run in both
    // outcomes.
    emit(app, event::done(0));
    return std::unexpected(processes.error().message);
  }
  // Counts the process events sent, not the processes listed: of five with one lacking a number,
  // done reports 4.
  std::uint32_t emitted = 0;
  // After a refused login the remaining processes are sent without their lawyers' e-mails, each
  // with the refusal: no other request, and so no other login, is sent.
  std::optional<CitiusError> refused;
  for (const processos::ProcessRef& process : *processes) {
    const std::string number = processos::court_case_number_from_label(process.label);
    if (number.empty()) {
      // With no number to identify the process, the warning carries its label in the message.
      emit(app, event::warning(nullptr, "skipping process with empty number: " + process.label));
      continue;
    }
    std::vector<std::string> emails;
    auto found = refused ? std::expected<std::vector<std::string>, CitiusError>(std::unexpected(*refused))
                         : parties::fetch_mandatario_emails(client, process.id, process.uno);
    if (found) {
      emails = std::move(*found);
    } else {
      // Only a refused login is remembered; after any other error the next process is tried
      // normally.
      if (is_login_refused(found.error())) refused = found.error();
      emit(app, event::warning(&number, "failed to fetch Mandat\u00E1rio emails for " + number + ": " +
                                            found.error().message));
    }
    // Sent even when the fetch failed, with an empty e-mail list and after the warning for the
    // same number.
    emit(app, event::process(number, process.label, emails));
    ++emitted;
  }
  emit(app, event::done(emitted));
  return {};
}

}  // namespace citius::import
