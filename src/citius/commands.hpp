// The portal commands of the dispatcher.
#pragma once

#include "runtime/command.hpp"

namespace citius::commands {

void clear_credentials(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
// Answers from what is stored, before returning; no portal request is made.
void get_status(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void import_active_processes(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
// On success the reply follows the session reset, not the save itself.
void save_credentials(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void save_preferences(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void sync(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
// A failed connection arrives as a normal reply with ok false; see connection_result.
void test_connection(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);

}  // namespace citius::commands
