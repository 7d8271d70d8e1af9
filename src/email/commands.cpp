#include "email/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "email/cache.hpp"
#include "email/oauth.hpp"
#include "email/state.hpp"
#include "platform/memory.hpp"
#include "util/args.hpp"

namespace email::commands {
namespace {

// Plain values convert directly; the records and lists of the cache rely on the to_json functions
// declared beside their types.
template <class T>
util::Json json_of(const T& value) {
  return util::Json(value);
}
// Overload resolution prefers this more specialised template for an optional, so a lookup that
// found nothing becomes null and one that found a value becomes that value alone.
template <class T>
util::Json json_of(const std::optional<T>& value) {
  return util::nullable(value);
}

// Runs one cache operation through the shared connection and replies with its value as
// JSON (null for none), or with its error text. The lock is released before the reply.
template <class Op>
void run_cached(const runtime::AppHandle& app, runtime::ReplyChannel& reply, Op&& op) {
  // The result comes back from this call, so the operation has finished by then; that is why the
  // commands' lambdas may capture their local arguments by reference.
  auto result = app.state<EmailState>().with_db(app, std::forward<Op>(op));
  if (!result) return reply.fail(std::move(result.error()));
  // A Status has no value to dereference, so the choice must be made at compile time: with a plain
  // `if`, json_of(*result) would not compile for the marking and storing commands.
  if constexpr (std::is_void_v<typename decltype(result)::value_type>)
    reply.ok(nullptr);
  else
    reply.ok(json_of(*result));
}

}  // namespace

void begin_graph(const runtime::AppHandle& app, const util::Json&, runtime::ReplyChannel& reply) {
  // The reply waits with the sign-in, which holds no worker while the browser is away.
  auto channel = std::make_shared<runtime::ReplyChannel>(std::move(reply));
  // The callback owns a share of the channel, which keeps it alive after this function returns.
  // `reply` has been moved from and must not be used below. Success and failure both travel in
  // `begun`, so a single send covers them.
  begin_graph_with(app.state<EmailState>(), app.tasks(), browser_opener(app),
                   [channel](std::expected<util::Json, std::string> begun) { channel->send(std::move(begun)); });
}

// The mailbox setup, status and sync commands are in mailboxes.cpp.

// The mail cache queries and marks: each runs one cache operation.

void list_messages(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  // The folder and the paging values may be left out and are passed on as absent, without defaults
  // chosen here. With 120 matching messages, limit 50 and offset 100, the reply holds the last 20
  // messages and a total of 120.
  util::args::Reader r(args, "email_list_messages");
  auto account_id = r.required<std::string>("accountId");
  auto folder = r.optional<std::string>("folder");
  auto limit = r.optional<std::int64_t>("limit");
  auto offset = r.optional<std::int64_t>("offset");
  if (!r.ok()) return reply.fail(r.error());
  run_cached(app, reply,
             [&](cache::Connection& db) { return cache::list_messages(db, account_id, folder, limit, offset); });
}

// An unknown message is a successful reply of null, not a failure. A vanished message is still
// returned, so a reply with a record does not show that the message is still in the mailbox.
void get_message(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_get_message");
  auto account_id = r.required<std::string>("accountId");
  auto message = r.required<std::string>("providerMessageId");
  if (!r.ok()) return reply.fail(r.error());
  run_cached(app, reply, [&](cache::Connection& db) { return cache::get_message(db, account_id, message); });
}

void list_attachments(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_list_attachments");
  auto account_id = r.required<std::string>("accountId");
  auto message = r.required<std::string>("providerMessageId");
  if (!r.ok()) return reply.fail(r.error());
  run_cached(app, reply, [&](cache::Connection& db) { return cache::list_attachments(db, account_id, message); });
}

void read_attachment(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_read_attachment");
  auto account_id = r.required<std::string>("accountId");
  auto message = r.required<std::string>("providerMessageId");
  auto ordinal = r.required<std::int64_t>("ordinal");
  if (!r.ok()) return reply.fail(r.error());
  // The bytes are encoded while the connection is still held, from the row straight into the
  // text that becomes the reply.
  auto text = app.state<EmailState>().with_db(
      app, [&](cache::Connection& db) { return cache::read_attachment_base64(db, account_id, message, ordinal); });
  if (!text) return reply.fail(std::move(text.error()));
  if (!*text) return reply.ok(nullptr);
  const std::size_t size = (*text)->size();
  reply.ok(util::Json(std::move(**text)));
  platform::memory::give_back_after(size);
}

// An unknown mailbox gives a failed reply here, so the caller can tell it from a mailbox whose
// folder list is empty.
void list_local_folders(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_list_local_folders");
  auto account_id = r.required<std::string>("accountId");
  if (!r.ok()) return reply.fail(r.error());
  run_cached(app, reply, [&](cache::Connection& db) { return cache::list_local_folders(db, account_id); });
}

// The stored result is text and is sent as a JSON string, not as a nested object; null means that
// nothing is stored under this content key.
void get_classification(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_get_classification");
  auto account_id = r.required<std::string>("accountId");
  auto content_key = r.required<std::string>("contentKey");
  if (!r.ok()) return reply.fail(r.error());
  run_cached(app, reply, [&](cache::Connection& db) { return cache::get_classification(db, account_id, content_key); });
}

// `resultJson` is handed on as text without being parsed, so malformed JSON is not noticed here.
// The snapshot key is stored with it but is no part of the lookup in get_classification, which
// goes by mailbox and content key.
void put_classification(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_put_classification");
  auto account_id = r.required<std::string>("accountId");
  auto content_key = r.required<std::string>("contentKey");
  auto snapshot_key = r.required<std::string>("snapshotKey");
  auto result_json = r.required<std::string>("resultJson");
  if (!r.ok()) return reply.fail(r.error());
  run_cached(app, reply, [&](cache::Connection& db) {
    return cache::put_classification(db, account_id, content_key, snapshot_key, result_json);
  });
}

void list_classified(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_list_classified");
  auto account_id = r.required<std::string>("accountId");
  if (!r.ok()) return reply.fail(r.error());
  run_cached(app, reply, [&](cache::Connection& db) { return cache::list_classified(db, account_id); });
}

void mark_classified(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_mark_classified");
  auto account_id = r.required<std::string>("accountId");
  auto message = r.required<std::string>("providerMessageId");
  if (!r.ok()) return reply.fail(r.error());
  run_cached(app, reply, [&](cache::Connection& db) { return cache::mark_classified(db, account_id, message); });
}

// A successful reply is true or false, not null, since the cache returns a plain bool.
void is_ingested(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_is_ingested");
  auto account_id = r.required<std::string>("accountId");
  auto message = r.required<std::string>("providerMessageId");
  if (!r.ok()) return reply.fail(r.error());
  run_cached(app, reply, [&](cache::Connection& db) { return cache::is_ingested(db, account_id, message); });
}

void mark_ingested(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_mark_ingested");
  auto account_id = r.required<std::string>("accountId");
  auto message = r.required<std::string>("providerMessageId");
  if (!r.ok()) return reply.fail(r.error());
  run_cached(app, reply, [&](cache::Connection& db) { return cache::mark_ingested(db, account_id, message); });
}

void list_suggestions(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_list_suggestions");
  auto account_id = r.required<std::string>("accountId");
  if (!r.ok()) return reply.fail(r.error());
  run_cached(app, reply, [&](cache::Connection& db) { return cache::list_suggestions(db, account_id); });
}

// The suggestions belong to one message and are passed as a whole list whose order matters,
// because the cache stores them in that order. In each pair the case identifier comes first and
// the reason second; both are strings, so swapping them would go unnoticed by the compiler.
void put_suggestions(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_put_suggestions");
  auto account_id = r.required<std::string>("accountId");
  auto message = r.required<std::string>("providerMessageId");
  auto suggestions = r.required<std::vector<std::pair<std::string, std::string>>>("suggestions");
  if (!r.ok()) return reply.fail(r.error());
  run_cached(app, reply,
             [&](cache::Connection& db) { return cache::replace_suggestions(db, account_id, message, suggestions); });
}

}  // namespace email::commands
