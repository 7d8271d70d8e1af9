#include "email/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <span>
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
std::unexpected<RunFailure> storing(std::string message) {
  return std::unexpected(RunFailure{false, std::move(message), true});
}

// The mailbox may have been disconnected while the run was downloading: nothing of it may be
// stored then. Checked under the database lock, in the step that stores.
cache::Status still_present(cache::Connection& db, std::string_view account_id) {
  auto row = account_row(db, account_id);
  if (row) return {};
  if (row.error() == kMailboxNotFound) return std::unexpected(std::string(kMailboxRemoved));
  return std::unexpected(std::move(row.error()));
}

void warn_unreadable(const runtime::AppHandle& app, std::string_view account_id, const std::string& folder,
                     const std::string& key, std::string_view uid) {
  emit(app, account_id, "warning", folder, key,
       fmt::format("message {} of folder {} could not be read; only its raw source was stored", uid, folder));
}

void warn_too_deep(const runtime::AppHandle& app, std::string_view account_id, const std::string& folder,
                   const std::string& key, std::string_view uid) {
  emit(app, account_id, "warning", folder, key,
       fmt::format("message {} of folder {}: its HTML body is nested too deeply; its text was kept without markup",
                   uid, folder));
}

std::optional<std::uint32_t> uid_of(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Marks vanished the stored messages of one synchronised IMAP folder that the server no longer
// holds: every message under an earlier UIDVALIDITY when the folder restarted, and every
// message of the current one whose UID its search no longer found. With a start date the
// search sees only the messages received since then, so only messages dated at least a day
// after it (the Date header and the server's receive date may differ by a time zone) are
// judged by it.
cache::Status vanish_gone(cache::Connection& db, std::string_view account_id, const std::string& folder,
                          const std::optional<cache::FolderState>& stored, const cache::FolderState& current,
                          std::span<const std::uint32_t> found, const std::optional<std::string>& since_day) {
  const std::int64_t validity = current.uid_validity.value_or(0);
  const std::string prefix = imap_message_key(folder, validity, "");
  if (stored && stored->uid_validity && *stored->uid_validity != validity)
    if (auto done = cache::vanish_folder_except(db, account_id, folder, prefix); !done) return done;

  auto rows = cache::folder_messages(db, account_id, folder);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // One transaction for the folder's marks, not one commit for each.
  return cache::all_or_nothing(db, [&]() -> cache::Status {
    for (const auto& row : *rows) {
      if (!row.provider_message_id.starts_with(prefix)) continue;
      const auto uid = uid_of(std::string_view(row.provider_message_id).substr(prefix.size()));
      if (!uid || std::ranges::binary_search(found, *uid)) continue;
      if (since_day && !(row.sent_at && row.sent_at->substr(0, 10) > *since_day)) continue;
      if (auto done = cache::mark_vanished(db, account_id, row.provider_message_id); !done) return done;
    }
    return {};
  });
}

// The IMAP storing step: removals first (so that a message that moved is re-keyed from its
// old place), then the messages, then the folder states.
cache::Status store_imap(cache::Connection& db, std::string_view account_id, const imap::FolderStates& stored,
                         const imap::MailboxSync& fetched, const std::optional<std::string>& since_day) {
  if (auto present = still_present(db, account_id); !present) return present;
  for (std::size_t i = 0; i < fetched.states.size(); ++i) {
    if (i >= fetched.found.size()) continue;  // no search to judge the folder by
    const auto& [path, current] = fetched.states[i];
    std::optional<cache::FolderState> before;
    for (const auto& [stored_path, state] : stored)
      if (stored_path == path) before = state;
    if (auto done = vanish_gone(db, account_id, path, before, current, fetched.found[i], since_day); !done) return done;
  }
  auto vanished = read_vanished(db, account_id);
  if (!vanished) return std::unexpected(std::move(vanished.error()));
  for (const imap::FetchedMail& mail : fetched.messages) {
    const std::string key = imap_message_key(mail.folder, folder_validity(fetched.states, mail.folder), mail.uid);
    if (auto done = store_parsed(db, account_id, key, mail.folder, mail.parsed, mail.raw, *vanished); !done)
      return done;
  }
  for (const auto& [path, folder_state] : fetched.states)
    if (auto done = cache::save_folder_state(db, account_id, path, folder_state); !done) return done;
  return {};
}

std::expected<void, RunFailure> run_imap(const runtime::AppHandle& app, EmailState& state,
                                         std::string_view account_id, const secrets::Imap& secret,
                                         const std::optional<std::string>& since,
                                         const std::vector<std::string>& folders) {
  auto stored = state.with_db(app, [&](cache::Connection& db) { return folder_states(db, account_id); });
  if (!stored) return other(std::move(stored.error()));

  auto fetched = imap::sync_folders(secret.host, secret.username, secret.password, since, folders, *stored, kRunBudget);
  if (!fetched) return provider(std::move(fetched.error()));

  const auto since_day = rules::normalize_sync_since(since).value_or(std::nullopt);
  auto saved = state.with_db(
      app, [&](cache::Connection& db) { return store_imap(db, account_id, *stored, *fetched, since_day); });
  if (!saved) return storing(std::move(saved.error()));
  for (const imap::FetchedMail& mail : fetched->messages) {
    const std::string key = imap_message_key(mail.folder, folder_validity(fetched->states, mail.folder), mail.uid);
    if (mail.unreadable) warn_unreadable(app, account_id, mail.folder, key, mail.uid);
    if (mail.parsed.body_nested_too_deeply) warn_too_deep(app, account_id, mail.folder, key, mail.uid);
  }
  return {};
}

// The caller awaits it: the references outlive the coroutine.
asio::awaitable<std::expected<void, RunFailure>> run_graph(const runtime::AppHandle& app, EmailState& state,
                                                           std::string_view account_id, const EmailSecret& secret,
                                                           const std::optional<std::string>& since,
                                                           const std::vector<std::string>& folders) {
  auto cursors = state.with_db(app, [&](cache::Connection& db) { return graph_cursors(db, account_id); });
  if (!cursors) co_return other(std::move(cursors.error()));

  auto fetched = co_await graph::sync_folders(secret, since, folders, *cursors, kRunBudget);
  if (!fetched) co_return provider(std::move(fetched.error()));

  // A mailbox disconnected meanwhile gets no secret back.
  auto present = state.with_db(app, [&](cache::Connection& db) { return still_present(db, account_id); });
  if (!present) co_return storing(std::move(present.error()));
  if (auto saved = secrets::save(account_id, fetched->secret); !saved) co_return other(std::move(saved.error()));
  auto stored = state.with_db(app, [&](cache::Connection& db) -> cache::Status {
    if (auto still = still_present(db, account_id); !still) return still;
    return store_graph(db, account_id, fetched->items, fetched->cursors);
  });
  if (!stored) {
    if (stored.error() == kMailboxRemoved) (void)secrets::remove(account_id);
    co_return storing(std::move(stored.error()));
  }
  for (const graph::FetchedMail& mail : fetched->items) {
    if (mail.unreadable) warn_unreadable(app, account_id, mail.folder, mail.id, mail.id);
    if (mail.parsed.body_nested_too_deeply) warn_too_deep(app, account_id, mail.folder, mail.id, mail.id);
  }
  co_return std::expected<void, RunFailure>{};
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

std::int64_t folder_validity(const imap::FolderStates& states, std::string_view folder) {
  for (const auto& [path, folder_state] : states)
    if (path == folder) return folder_state.uid_validity.value_or(0);
  return 0;
}

cache::Result<Vanished> read_vanished(cache::Connection& db, std::string_view account_id) {
  auto rows = cache::vanished_messages(db, account_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  Vanished identities;
  identities.reserve(rows->size());
  for (const auto& v : *rows)
    identities.push_back(rules::StoredIdentity{v.provider_message_id, v.message_id.value_or(""), v.sender, true});
  return identities;
}

cache::Status store_parsed(cache::Connection& db, std::string_view account_id, std::string_view provider_message_id,
                           std::string_view folder, const parse::ParsedMessage& parsed,
                           std::span<const std::uint8_t> raw) {
  auto vanished = read_vanished(db, account_id);
  if (!vanished) return std::unexpected(std::move(vanished.error()));
  return store_parsed(db, account_id, provider_message_id, folder, parsed, raw, *vanished);
}

cache::Status store_parsed(cache::Connection& db, std::string_view account_id, std::string_view provider_message_id,
                           std::string_view folder, const parse::ParsedMessage& parsed,
                           std::span<const std::uint8_t> raw, Vanished& vanished) {
  const cache::NewMessage row{
      std::string(account_id), std::string(provider_message_id), std::string(folder), parsed.message_id,
      parsed.sender,           parsed.recipients,                parsed.sent_at,      parsed.subject,
      parsed.body_text,        parsed.body_html,                 cache::Bytes(raw.begin(), raw.end()),
      parsed.in_reply_to,      parsed.references,
  };

  const auto match = rules::reconcile_vanished(vanished, parsed.message_id.value_or(""), parsed.sender);
  // The row and its attachments go in together or not at all.
  auto stored = cache::all_or_nothing(db, [&]() -> cache::Status {
    auto written = match ? cache::rekey_message(db, row, *match) : cache::upsert_message(db, row);
    if (!written) return written;
    if (auto done = cache::delete_attachments(db, account_id, provider_message_id); !done) return done;
    for (const auto& attachment : parse::to_stored_attachments(parsed.attachments))
      if (auto done = cache::insert_attachment(db, account_id, provider_message_id, attachment); !done) return done;
    return {};
  });
  if (!stored) return stored;
  // Neither the re-keyed row nor the row under this key is vanished any more.
  std::erase_if(vanished, [&](const rules::StoredIdentity& v) {
    return v.provider_message_id == provider_message_id || (match && v.provider_message_id == *match);
  });
  return {};
}

cache::Status store_graph(cache::Connection& db, std::string_view account_id,
                          const std::vector<graph::FetchedMail>& items, const std::vector<graph::CursorUpdate>& cursors) {
  std::optional<Vanished> vanished;  // read again after a removal
  for (const auto& item : items) {
    if (item.removed) {
      if (auto done = cache::mark_vanished(db, account_id, item.id); !done) return done;
      vanished.reset();
      continue;
    }
    if (!vanished) {
      auto read = read_vanished(db, account_id);
      if (!read) return std::unexpected(std::move(read.error()));
      vanished = std::move(*read);
    }
    if (auto done = store_parsed(db, account_id, item.id, item.folder, item.parsed, item.raw, *vanished); !done)
      return done;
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

asio::awaitable<std::expected<void, RunFailure>> run_inner(runtime::AppHandle app, EmailState& state,
                                                           std::string account_id) {
  auto row = state.with_db(app, [&](cache::Connection& db) { return account_row(db, account_id); });
  if (!row) co_return other(std::move(row.error()));

  auto secret = secrets::load(account_id);
  if (!secret) co_return other(std::move(secret.error()));
  if (!*secret) co_return other(std::string(kSecretMissing));

  auto folders = state.with_db(app, [&](cache::Connection& db) { return cache::list_account_folders(db, account_id); });
  if (!folders) co_return other(std::move(folders.error()));

  // The road follows the kind of the secret, not the row's provider.
  if (const auto* imap_secret = std::get_if<secrets::Imap>(&**secret))
    co_return run_imap(app, state, account_id, *imap_secret, row->sync_since, *folders);
  co_return co_await run_graph(app, state, account_id, **secret, row->sync_since, *folders);
}

graph::Task<void> run(runtime::AppHandle app, EmailState& state, std::string account_id) {
  if (!state.run_gate().try_start(account_id)) co_return std::unexpected(std::string(kAlreadyRunning));
  struct Finish {
    EmailState& state;
    std::string_view id;
    ~Finish() { state.run_gate().finish(id); }
  } finish{state, account_id};

  emit(app, account_id, "started");
  auto outcome = co_await run_inner(app, state, account_id);
  if (outcome) {
    auto status =
        state.with_db(app, [&](cache::Connection& db) { return cache::set_status(db, account_id, "ok", true); });
    if (!status) co_return std::unexpected(std::move(status.error()));
    emit(app, account_id, "finished");
    co_return std::expected<void, std::string>{};
  }
  if (outcome.error().provider) {
    (void)state.with_db(app, [&](cache::Connection& db) { return cache::set_status(db, account_id, "needs_reauth", false); });
    emit(app, account_id, "error", std::nullopt, std::nullopt, outcome.error().message);
  } else if (outcome.error().storing) {
    emit(app, account_id, "error", std::nullopt, std::nullopt, outcome.error().message);
  }
  co_return std::unexpected(std::move(outcome.error().message));
}

}  // namespace email::sync
