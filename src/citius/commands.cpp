#include "citius/commands.hpp"

namespace citius::commands {
namespace {
void not_available(std::string_view name, runtime::ReplyChannel& reply) {
  reply.fail("command " + std::string(name) + " is not available in this build");
}
}  // namespace

void clear_credentials(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("citius_clear_credentials", reply);
}
void get_status(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("citius_get_status", reply);
}
void import_active_processes(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("citius_import_active_processes", reply);
}
void save_credentials(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("citius_save_credentials", reply);
}
void save_preferences(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("citius_save_preferences", reply);
}
void sync(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("citius_sync", reply);
}
void test_connection(const runtime::AppHandle&, const util::Json&, runtime::ReplyChannel& reply) {
  not_available("citius_test_connection", reply);
}

}  // namespace citius::commands
