// The mail commands of the dispatcher.
#pragma once

#include "runtime/command.hpp"

namespace email::commands {

// Declares the handlers that serve mail requests, all with one signature: the application handle
// and the JSON arguments come in read-only, and the answer goes out through the reply channel.
// Since the handlers return nothing, a result can't be read from the call itself and has to travel
// through the reply. The shared signature lets the handlers be held as function pointers of one
// type, so a change to the parameters of one sets it apart from the rest.
void begin_graph(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
// Both args and reply are borrowed references. A handler that goes on working after it has
// returned, in a task or on a thread, must first copy what it needs from args and make sure that
// the reply channel still exists when it answers.
void cancel_pending(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void commit_mailbox(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void disconnect(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void get_classification(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void get_message(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void is_ingested(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void list_accounts(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void list_attachments(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void list_classified(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void list_local_folders(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void list_mailbox_folders(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void list_messages(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void list_suggestions(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void mailbox_settings(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void mark_classified(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void mark_ingested(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void probe_imap(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void put_classification(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void put_suggestions(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void read_attachment(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void set_interval(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void sync(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void sync_due(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);
void test_mailbox(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply);

}  // namespace email::commands
