#include "email/commands.hpp"

namespace email::commands {
namespace {
void not_available(std::string_view name, runtime::ReplyChannel& reply) {
  reply.fail("command " + std::string(name) + " is not available in this build");
}
}  // namespace

void begin_graph(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_begin_graph", reply);
}
void cancel_pending(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_cancel_pending", reply);
}
void commit_mailbox(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_commit_mailbox", reply);
}
void disconnect(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_disconnect", reply);
}
void get_classification(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_get_classification", reply);
}
void get_message(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_get_message", reply);
}
void is_ingested(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_is_ingested", reply);
}
void list_accounts(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_list_accounts", reply);
}
void list_attachments(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_list_attachments", reply);
}
void list_classified(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_list_classified", reply);
}
void list_local_folders(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_list_local_folders", reply);
}
void list_mailbox_folders(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_list_mailbox_folders", reply);
}
void list_messages(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_list_messages", reply);
}
void list_suggestions(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_list_suggestions", reply);
}
void mailbox_settings(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_mailbox_settings", reply);
}
void mark_classified(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_mark_classified", reply);
}
void mark_ingested(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_mark_ingested", reply);
}
void probe_imap(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_probe_imap", reply);
}
void put_classification(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_put_classification", reply);
}
void put_suggestions(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_put_suggestions", reply);
}
void read_attachment(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_read_attachment", reply);
}
void set_interval(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_set_interval", reply);
}
void sync(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_sync", reply);
}
void sync_due(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_sync_due", reply);
}
void test_mailbox(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("email_test_mailbox", reply);
}

}  // namespace email::commands
