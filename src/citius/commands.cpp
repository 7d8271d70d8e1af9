/*
 * Answers the commands that deal with the portal: each handler checks its arguments where it has
 * any, does its work and replies through the channel. Stored credentials and preferences are read
 * and written directly, while work that needs the portal client goes through with_client on the
 * shared CitiusState, and the reply channel moves into that callback. A handler must therefore not
 * touch reply after handing the work over. Saving or clearing credentials also resets the client,
 * so a session opened with the old ones is not carried on.
 */
#include "citius/commands.hpp"

#include "citius/import.hpp"
#include "citius/secrets.hpp"
#include "citius/session.hpp"
#include "citius/state.hpp"
#include "citius/sync.hpp"
#include "platform/memory.hpp"
#include "util/args.hpp"

namespace citius::commands {
namespace {

std::string service_of(const runtime::AppHandle& app) { return secrets::service_name(app.identifier()); }

// Ends the portal session once the running portal work is done, then replies null.
void reset_session_then_reply(const runtime::AppHandle& app, runtime::ReplyChannel& reply) {
  app.state<CitiusState>().with_client([reply = std::move(reply)](CitiusClient& client) mutable {
    client.reset();
    reply.ok(nullptr);
  });
}

// Folds success and failure into one object: {"ok": true} alone, or "ok": false with the code from
// json_text and the message, for instance code "network".
util::Json connection_result(const std::expected<void, CitiusError>& outcome) {
  util::Json result = util::Json::object();
  result["ok"] = outcome.has_value();
  if (!outcome) {
    result["code"] = std::string(json_text(outcome.error().code));
    result["message"] = outcome.error().message;
  }
  return result;
}

}  // namespace

void get_status(const runtime::AppHandle& app, const util::Json&, runtime::ReplyChannel& reply) {
  const std::string service = service_of(app);
  auto preferences = secrets::load_preferences(service);
  if (!preferences) return reply.fail(preferences.error().message);
  auto credentials = secrets::load(service);
  if (!credentials) return reply.fail(credentials.error().message);
  util::Json status = util::Json::object();
  // credentials has two layers: the outer one fails when the store cannot be read, the inner one
  // is empty when nothing is stored. The second case is no error and gives configured false with a
  // null username.
  status["configured"] = credentials->has_value();
  status["username"] = *credentials ? util::Json((*credentials)->username) : util::Json(nullptr);
  status["fetchUnread"] = preferences->fetch_unread;
  reply.ok(std::move(status));
}

void save_credentials(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "citius_save_credentials");
  auto username = r.required<std::string>("username");
  auto password = r.required<std::string>("password");
  // One check covers both reads, so neither value is used unless both arguments were accepted.
  if (!r.ok()) return reply.fail(r.error());
  if (auto saved = secrets::save({std::move(username), std::move(password)}, service_of(app)); !saved)
    return reply.fail(saved.error().message);
  // Reached only after a successful save; a failed one leaves the running session as it was.
  reset_session_then_reply(app, reply);
}

void save_preferences(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "citius_save_preferences");
  auto fetch_unread = r.required<bool>("fetchUnread");
  if (!r.ok()) return reply.fail(r.error());
  if (auto saved = secrets::save_preferences({fetch_unread}, service_of(app)); !saved)
    return reply.fail(saved.error().message);
  // Replies at once without with_client, since a changed preference leaves the login and its
  // session alone.
  reply.ok(nullptr);
}

void clear_credentials(const runtime::AppHandle& app, const util::Json&, runtime::ReplyChannel& reply) {
  if (auto cleared = secrets::clear(service_of(app)); !cleared) return reply.fail(cleared.error().message);
  reset_session_then_reply(app, reply);
}

void test_connection(const runtime::AppHandle& app, const util::Json&, runtime::ReplyChannel& reply) {
  app.state<CitiusState>().with_client(
      [service = service_of(app), reply = std::move(reply)](CitiusClient& client) mutable {
        // Called on the spot, so that a failed login returns early and verify_entrada runs only
        // with a session.
        auto outcome = [&]() -> std::expected<void, CitiusError> {
          if (auto session = client.ensure_session(service); !session) return session;
          return client.verify_entrada();
        }();
        // A failed test still counts as a completed command: the failure travels inside the
        // object, not through reply.fail.
        reply.ok(connection_result(outcome));
      });
}

void import_active_processes(const runtime::AppHandle& app, const util::Json&, runtime::ReplyChannel& reply) {
  // The callback owns a copy of app and the reply channel, so it does not depend on this handler's
  // references when it runs.
  app.state<CitiusState>().with_client([app, reply = std::move(reply)](CitiusClient& client) mutable {
    auto outcome = import::run_import(app, client);
    // Runs before the reply on success and failure alike.
    platform::memory::give_back();
    outcome ? reply.ok(nullptr) : reply.fail(std::move(outcome.error()));
  });
}

void sync(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "citius_sync");
  auto options = r.required<sync::SyncOptions>("options");
  if (!r.ok()) return reply.fail(r.error());
  app.state<CitiusState>().with_client(
      [app, options = std::move(options), reply = std::move(reply)](CitiusClient& client) mutable {
        auto outcome = sync::run_sync(app, client, options);
        platform::memory::give_back();
        outcome ? reply.ok(nullptr) : reply.fail(std::move(outcome.error()));
      });
}

}  // namespace citius::commands
