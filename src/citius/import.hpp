// The import of active processes (citius_import_active_processes): every process of the
// Processos tree with the e-mail addresses of its lawyers, each sent to the front-end as the
// event "citius-import".
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "citius/client.hpp"
#include "runtime/app_handle.hpp"
#include "util/json.hpp"

namespace citius::import {

inline constexpr char event_name[] = "citius-import";

// The payloads of "citius-import", first key "type".
namespace event {
util::Json started();
util::Json process(const std::string& court_case_number, const std::string& label,
                   const std::vector<std::string>& lawyer_emails);
util::Json warning(const std::string* court_case_number, const std::string& message);
util::Json error(const std::string& message);
util::Json done(std::uint32_t processes);
}  // namespace event

// Sends the payload as "citius-import"; a failed send is logged at warning level on
// "app_lib::citius::import" and otherwise ignored.
void emit(const runtime::AppHandle& app, const util::Json& payload);

// The whole run on the locked client; the message of a run-level failure.
std::expected<void, std::string> run_import(const runtime::AppHandle& app, CitiusClient& client);

}  // namespace citius::import
