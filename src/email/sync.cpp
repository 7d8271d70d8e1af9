#include "email/sync.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "email/rules.hpp"
#include "email/secrets.hpp"

namespace email::sync {
namespace {

util::Json optional_text(const std::optional<std::string>& text) { return text ? util::Json(*text) : util::Json(); }

std::unexpected<RunFailure> other(std::string message) { return std::unexpected(RunFailure{false, std::move(message)}); }
std::unexpected<RunFailure> provider(std::string message) {
  return std::unexpected(RunFailure{true, std::move(message)});
}

std::expected<void, RunFailure> run_imap(const runtime::AppHandle& app, EmailState& state,
                                         std::string_view account_id, const secrets::Imap& secret,
                                         const std::optional<std::string>& since,
                                         const std::vector<std::string>& folders) {
  auto stored = state.with_db(app, [&](cache::Connection& db) { return folder_states(db, account_id); });
  if (!stored) return other(std::move(stored.error()));

  auto fetched = imap::sync_folders(secret.host, secret.username, secret.password, since, folders, *stored, kRunBudget);
  if (!fetched) return provider(std::move(fetched.error()));

  auto saved = state.with_db(app, [&](cache::Connection& db) -> cache::Status {
    for (const imap::FetchedMail& mail : fetched->messages) {
      std::int64_t validity = 0;
      for (const auto& [path, folder_state] : fetched->states)
        if (path == mail.folder) validity = folder_state.uid_validity.value_or(0);
      const std::string key = imap_message_key(mail.folder, validity, mail.uid);
      if (auto done = store_parsed(db, account_id, key, mail.folder, mail.parsed, mail.raw); !done) return done;
    }
    for (const auto& [path, folder_state] : fetched->states)
      if (auto done = cache::save_folder_state(db, account_id, path, folder_state); !done) return done;
    return {};
  });
  if (!saved) return other(std::move(saved.error()));
  return {};
}

std::expected<void, RunFailure> run_graph(const runtime::AppHandle& app, EmailState& state,
                                          std::string_view account_id, const EmailSecret& secret,
                                          const std::optional<std::string>& since,
                                          const std::vector<std::string>& folders) {
  auto cursors = state.with_db(app, [&](cache::Connection& db) { return graph_cursors(db, account_id); });
  if (!cursors) return other(std::move(cursors.error()));

  auto fetched = graph::sync_folders(secret, since, folders, *cursors, kRunBudget);
  if (!fetched) return provider(std::move(fetched.error()));

  if (auto saved = secrets::save(account_id, fetched->secret); !saved) return other(std::move(saved.error()));
  auto stored = state.with_db(
      app, [&](cache::Connection& db) { return store_graph(db, account_id, fetched->items, fetched->cursors); });
  if (!stored) return other(std::move(stored.error()));
  return {};
}

}  // namespace

void to_json(util::Json& j, const EmailSyncEvent& event) {
  j = util::Json::object();
  j["accountId"] = event.account_id;
  j["kind"] = event.kind;
  j["folder"] = optional_text(event.folder);
  j["providerMessageId"] = optional_text(event.provider_message_id);
  j["message"] = optional_text(event.message);
}

void emit(const runtime::AppHandle& app, std::string_view account_id, std::string_view kind,
          const std::optional<std::string>& folder, const std::optional<std::string>& provider_message_id,
          const std::optional<std::string>& message) {
  const EmailSyncEvent event{std::string(account_id), std::string(kind), folder, provider_message_id, message};
  (void)app.emit(kEventName, util::Json(event));
}

cache::Result<cache::AccountRow> account_row(cache::Connection& db, std::string_view account_id) {
  auto rows = cache::list_accounts(db);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (auto& row : *rows)
    if (row.id == account_id) return std::move(row);
  return std::unexpected(std::string(kMailboxNotFound));
}

std::string imap_message_key(std::string_view folder, std::int64_t uid_validity, std::string_view uid) {
  return fmt::format("{}:{}:{}", folder, uid_validity, uid);
}

cache::Status store_parsed(cache::Connection& db, std::string_view account_id, std::string_view provider_message_id,
                           std::string_view folder, const parse::ParsedMessage& parsed,
                           std::span<const std::uint8_t> raw) {
  const cache::NewMessage row{
      std::string(account_id), std::string(provider_message_id), std::string(folder), parsed.message_id,
      parsed.sender,           parsed.recipients,                parsed.sent_at,      parsed.subject,
      parsed.body_text,        parsed.body_html,                 cache::Bytes(raw.begin(), raw.end()),
      parsed.in_reply_to,      parsed.references,
  };

  auto vanished = cache::vanished_messages(db, account_id);
  if (!vanished) return std::unexpected(std::move(vanished.error()));
  std::vector<rules::StoredIdentity> identities;
  identities.reserve(vanished->size());
  for (const auto& v : *vanished)
    identities.push_back(rules::StoredIdentity{v.provider_message_id, v.message_id.value_or(""), v.sender, true});

  const auto match = rules::reconcile_vanished(identities, parsed.message_id.value_or(""), parsed.sender);
  auto written = match ? cache::rekey_message(db, row, *match) : cache::upsert_message(db, row);
  if (!written) return written;

  if (auto done = cache::delete_attachments(db, account_id, provider_message_id); !done) return done;
  for (const auto& attachment : parse::to_stored_attachments(parsed.attachments))
    if (auto done = cache::insert_attachment(db, account_id, provider_message_id, attachment); !done) return done;
  return {};
}

cache::Status store_graph(cache::Connection& db, std::string_view account_id,
                          const std::vector<graph::FetchedMail>& items, const std::vector<graph::CursorUpdate>& cursors) {
  for (const auto& item : items) {
    auto done = item.removed ? cache::mark_vanished(db, account_id, item.id)
                             : store_parsed(db, account_id, item.id, item.folder, item.parsed, item.raw);
    if (!done) return done;
  }
  for (const auto& update : cursors) {
    cache::FolderState folder = cache::folder_state(db, account_id, update.folder_id).value_or(cache::FolderState{});
    folder.delta_cursor = update.cursor.empty() ? std::nullopt : std::optional<std::string>(update.cursor);
    if (auto done = cache::save_folder_state(db, account_id, update.folder_id, folder); !done) return done;
  }
  return {};
}

cache::Result<imap::FolderStates> folder_states(cache::Connection& db, std::string_view account_id) {
  auto paths = cache::folder_paths(db, account_id);
  if (!paths) return std::unexpected(std::move(paths.error()));
  imap::FolderStates out;
  for (auto& path : *paths) {
    auto folder = cache::folder_state(db, account_id, path);
    if (!folder) return std::unexpected(std::move(folder.error()));
    out.emplace_back(std::move(path), std::move(*folder));
  }
  return out;
}

cache::Result<std::vector<graph::StoredCursor>> graph_cursors(cache::Connection& db, std::string_view account_id) {
  return cache::folder_cursors(db, account_id);
}

std::expected<void, RunFailure> run_inner(const runtime::AppHandle& app, EmailState& state,
                                          std::string_view account_id) {
  auto row = state.with_db(app, [&](cache::Connection& db) { return account_row(db, account_id); });
  if (!row) return other(std::move(row.error()));

  auto secret = secrets::load(account_id);
  if (!secret) return other(std::move(secret.error()));
  if (!*secret) return other(std::string(kSecretMissing));

  auto folders = state.with_db(app, [&](cache::Connection& db) { return cache::list_account_folders(db, account_id); });
  if (!folders) return other(std::move(folders.error()));

  // The road follows the kind of the secret, not the row's provider.
  if (const auto* imap_secret = std::get_if<secrets::Imap>(&**secret))
    return run_imap(app, state, account_id, *imap_secret, row->sync_since, *folders);
  return run_graph(app, state, account_id, **secret, row->sync_since, *folders);
}

std::expected<void, std::string> run(const runtime::AppHandle& app, EmailState& state, std::string_view account_id) {
  if (!state.run_gate().try_start(account_id)) return std::unexpected(std::string(kAlreadyRunning));
  struct Finish {
    EmailState& state;
    std::string_view id;
    ~Finish() { state.run_gate().finish(id); }
  } finish{state, account_id};

  emit(app, account_id, "started");
  auto outcome = run_inner(app, state, account_id);
  if (outcome) {
    auto status =
        state.with_db(app, [&](cache::Connection& db) { return cache::set_status(db, account_id, "ok", true); });
    if (!status) return std::unexpected(std::move(status.error()));
    emit(app, account_id, "finished");
    return {};
  }
  if (outcome.error().provider) {
    (void)state.with_db(app, [&](cache::Connection& db) { return cache::set_status(db, account_id, "needs_reauth", false); });
    emit(app, account_id, "error", std::nullopt, std::nullopt, outcome.error().message);
  }
  return std::unexpected(std::move(outcome.error().message));
}

}  // namespace email::sync
