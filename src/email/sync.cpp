#include "email/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <span>
#include <utility>
#include <variant>

#include "email/rules.hpp"
#include "email/secrets.hpp"
#include "platform/memory.hpp"

namespace email::sync {
namespace {

util::Json optional_text(const std::optional<std::string>& text) { return text ? util::Json(*text) : util::Json(); }

std::unexpected<RunFailure> failure(FailureKind kind, std::string message) {
  return std::unexpected(RunFailure{kind, std::move(message)});
}
std::unexpected<RunFailure> other(std::string message) { return failure(FailureKind::other, std::move(message)); }
std::unexpected<RunFailure> provider(std::string message) { return failure(FailureKind::provider, std::move(message)); }
std::unexpected<RunFailure> storing(std::string message) { return failure(FailureKind::storing, std::move(message)); }
std::unexpected<RunFailure> removed() { return failure(FailureKind::mailbox_removed, std::string(kMailboxRemoved)); }

// Whether the mailbox still has its row. It may have been disconnected while the run was
// downloading: nothing of the run may be stored then. Asked under the database lock, in the
// step that stores.
cache::Result<bool> still_present(cache::Connection& db, std::string_view account_id) {
  auto rows = cache::list_accounts(db);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::ranges::any_of(*rows, [&](const cache::AccountRow& row) { return row.id == account_id; });
}

// One message of a run that is in the cache unread, or not in it at all: a "warning" event.
struct Warning {
  std::string folder;
  std::string key;
  std::string message;
};

Warning unreadable_warning(const std::string& folder, const std::string& key, std::string_view name) {
  return {folder, key,
          fmt::format("message {} of folder {} could not be read; only its raw source was stored", name, folder)};
}

Warning too_deep_warning(const std::string& folder, const std::string& key, std::string_view name) {
  return {folder, key,
          fmt::format("message {} of folder {}: its HTML body is nested too deeply; its text was kept without markup",
                      name, folder)};
}

Warning unstored_warning(const std::string& folder, const std::string& key, std::string_view name,
                         std::string_view error) {
  return {folder, key, fmt::format("message {} of folder {} could not be stored: {}", name, folder, error)};
}

void warn(const runtime::AppHandle& app, std::string_view account_id, const std::vector<Warning>& warnings) {
  for (const Warning& w : warnings) emit(app, account_id, "warning", w.folder, w.key, w.message);
}

// Stores one message of a run. A failure of what this message tried to write becomes a
// warning and the run goes on, so that one message never blocks the others; a failure of the
// database as a whole ends the step.
cache::Status store_one(cache::Connection& db, std::string_view account_id, const std::string& key,
                        const std::string& folder, std::string_view name, const parse::ParsedMessage& parsed,
                        std::span<const std::uint8_t> raw, bool unreadable, std::vector<Warning>& warnings) {
  auto done = store_parsed(db, account_id, key, folder, parsed, raw);
  if (!done) {
    if (cache::database_failing(db)) return done;
    warnings.push_back(unstored_warning(folder, key, name, done.error()));
  } else if (unreadable) {
    warnings.push_back(unreadable_warning(folder, key, name));
  } else if (parsed.body_nested_too_deeply) {
    warnings.push_back(too_deep_warning(folder, key, name));
  }
  return {};
}

std::optional<std::uint32_t> uid_of(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number that fits 32 bits: "42" gives 42, while "42x", "4294967296"
  // and an empty text give nothing.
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
  // For folder INBOX and validity 7 the prefix is "INBOX:7:". The closing colon keeps it from
  // matching the keys of validity 70.
  const std::string prefix = imap_message_key(folder, validity, "");
  // Without an earlier state, or without a UIDVALIDITY in it, there is nothing to compare and no
  // row is marked here.
  if (stored && stored->uid_validity && *stored->uid_validity != validity)
    if (auto done = cache::vanish_folder_except(db, account_id, folder, prefix); !done) return done;

  auto rows = cache::folder_messages(db, account_id, folder);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // One transaction for the folder's marks, not one commit for each.
  return cache::all_or_nothing(db, [&]() -> cache::Status {
    for (const auto& row : *rows) {
      // The UIDs in found belong to the current UIDVALIDITY, so rows under another prefix cannot
      // be judged by them.
      if (!row.provider_message_id.starts_with(prefix)) continue;
      const auto uid = uid_of(std::string_view(row.provider_message_id).substr(prefix.size()));
      // The binary search needs found in ascending order. A key whose last part is not a UID is
      // left alone rather than marked.
      if (!uid || std::ranges::binary_search(found, *uid)) continue;
      // This compares text, so both sides need the year-month-day form with leading zeros. With a
      // start day of the 10th, a row dated the 10th is left alone and one dated the 11th is
      // judged; a row without a date is left alone too.
      if (since_day && !(row.sent_at && row.sent_at->substr(0, 10) > *since_day)) continue;
      if (auto done = cache::mark_vanished(db, account_id, row.provider_message_id); !done) return done;
    }
    return {};
  });
}

// The storing steps of a run, taken as the download goes. Each step first checks that the
// mailbox is still there: once it is gone, nothing more is stored.
class RunStore {
 public:
  RunStore(const runtime::AppHandle& app, EmailState& state, std::string_view account_id)
      : app_(app), state_(state), account_id_(account_id) {}

  // Whether a step found the mailbox gone.
  bool removed() const { return removed_; }
  void warn() const { email::sync::warn(app_, account_id_, warnings_); }

 protected:
  template <class Step>
  cache::Status in_mailbox(Step step) {
    return state_.with_db(app_, [&](cache::Connection& db) -> cache::Status {
      auto present = still_present(db, account_id_);
      if (!present) return std::unexpected(std::move(present.error()));
      if (!*present) {
        removed_ = true;
        return std::unexpected(std::string(kMailboxRemoved));
      }
      return step(db);
    });
  }

  const runtime::AppHandle& app_;
  EmailState& state_;
  std::string_view account_id_;
  std::vector<Warning> warnings_;

 private:
  bool removed_ = false;
};

// The IMAP storing steps, so that a run holds one batch of messages at a time: when a folder
// has been searched, its removals (so that a message that moved is re-keyed from its old
// place); then each message as it arrives; the folder states last, once every message is
// stored, and the pruning of rows vanished long ago.
class ImapStore : public RunStore {
 public:
  ImapStore(const runtime::AppHandle& app, EmailState& state, std::string_view account_id,
            const imap::FolderStates& stored, std::optional<std::string> since_day)
      : RunStore(app, state, account_id), stored_(stored), since_day_(std::move(since_day)) {}

  cache::Status searched(std::string_view folder, const cache::FolderState& current,
                         std::span<const std::uint32_t> found) {
    validities_.emplace_back(std::string(folder), current.uid_validity.value_or(0));
    std::optional<cache::FolderState> before;
    for (const auto& [stored_path, folder_state] : stored_)
      if (stored_path == folder) before = folder_state;
    return in_mailbox([&](cache::Connection& db) -> cache::Status {
      return vanish_gone(db, account_id_, std::string(folder), before, current, found, since_day_);
    });
  }

  cache::Status fetched(const imap::Downloaded& mail) {
    const std::string key = imap_message_key(mail.folder, folder_validity(validities_, mail.folder), mail.uid);
    return in_mailbox([&](cache::Connection& db) {
      return store_one(db, account_id_, key, std::string(mail.folder), mail.uid, mail.parsed, mail.raw, mail.unreadable,
                       warnings_);
    });
  }

  cache::Status finish(const imap::FolderStates& states) {
    return in_mailbox([&](cache::Connection& db) -> cache::Status {
      for (const auto& [path, folder_state] : states)
        if (auto done = cache::save_folder_state(db, account_id_, path, folder_state); !done) return done;
      return prune_vanished(db, account_id_);
    });
  }

 private:
  const imap::FolderStates& stored_;
  std::optional<std::string> since_day_;
  imap::FolderStates validities_;  // the folders searched so far, with their UIDVALIDITY
};

// The marks of the folder check that a page begins or moves on, before its items are stored.
cache::Status begin_check(cache::Connection& db, std::string_view account_id, const graph::FolderCheck& check,
                          const std::optional<std::string>& since_day) {
  return cache::all_or_nothing(db, [&]() -> cache::Status {
    if (check.restarted)
      if (auto begun = cache::begin_recheck(db, account_id, check.folder, since_day); !begun) return begun;
    auto open = cache::recheck_open(db, account_id, check.folder);
    if (!open) return std::unexpected(std::move(open.error()));
    if (!*open) return {};
    for (const std::string& id : check.listed)
      if (auto confirmed = cache::confirm_listed(db, account_id, id); !confirmed) return confirmed;
    return {};
  });
}

// One item of a Graph run: a removal marks its row vanished, a message is stored.
cache::Status store_item(cache::Connection& db, std::string_view account_id, const graph::FetchedMail& item,
                         std::vector<Warning>& warnings) {
  if (item.removed) return cache::mark_vanished(db, account_id, item.id);
  return store_one(db, account_id, item.id, item.folder, item.id, item.parsed, item.raw, item.unreadable, warnings);
}

// The end of a Graph run's storing, once its items are stored: the end of the checks whose
// pass is complete, then the cursors.
cache::Status finish_graph(cache::Connection& db, std::string_view account_id,
                           const std::vector<graph::CursorUpdate>& cursors,
                           const std::vector<graph::FolderCheck>& checks) {
  for (const graph::FolderCheck& check : checks)
    if (check.complete)
      if (auto done = cache::finish_recheck(db, account_id, check.folder); !done) return done;
  for (const auto& update : cursors) {
    cache::FolderState folder = cache::folder_state(db, account_id, update.folder_id).value_or(cache::FolderState{});
    folder.delta_cursor = update.cursor.empty() ? std::nullopt : std::optional<std::string>(update.cursor);
    if (auto done = cache::save_folder_state(db, account_id, update.folder_id, folder); !done) return done;
  }
  return {};
}

// The Graph storing steps, so that a run holds one message at a time: when a folder's page is
// read, its check's marks; then each item as it is fetched; the checks' ends and the cursors
// last, once every item is stored, and the pruning of rows vanished long ago.
class GraphStore : public RunStore {
 public:
  GraphStore(const runtime::AppHandle& app, EmailState& state, std::string_view account_id,
             std::optional<std::string> since_day)
      : RunStore(app, state, account_id), since_day_(std::move(since_day)) {}

  cache::Status page(const graph::FolderCheck& check) {
    return in_mailbox([&](cache::Connection& db) { return begin_check(db, account_id_, check, since_day_); });
  }

  cache::Status fetched(const graph::FetchedMail& item) {
    return in_mailbox([&](cache::Connection& db) { return store_item(db, account_id_, item, warnings_); });
  }

  cache::Status finish(const graph::StreamedRun& run) {
    return in_mailbox([&](cache::Connection& db) -> cache::Status {
      if (auto done = finish_graph(db, account_id_, run.cursors, run.checks); !done) return done;
      return prune_vanished(db, account_id_);
    });
  }

 private:
  std::optional<std::string> since_day_;
};

std::expected<void, RunFailure> run_imap(const runtime::AppHandle& app, EmailState& state,
                                         std::string_view account_id, const secrets::Imap& secret,
                                         const std::optional<std::string>& since,
                                         const std::vector<std::string>& folders) {
  imap::HeldUids held;
  auto stored = state.with_db(app, [&](cache::Connection& db) -> cache::Result<imap::FolderStates> {
    auto states = folder_states(db, account_id);
    if (!states) return states;
    auto uids = held_uids(db, account_id, *states);
    if (!uids) return std::unexpected(std::move(uids.error()));
    held = std::move(*uids);
    return states;
  });
  if (!stored) return other(std::move(stored.error()));

  ImapStore store(app, state, account_id, *stored, rules::normalize_sync_since(since).value_or(std::nullopt));
  const imap::RunSink sink{
      [&](std::string_view folder, const cache::FolderState& current, std::span<const std::uint32_t> found) {
        return store.searched(folder, current, found);
      },
      [&](const imap::Downloaded& mail) { return store.fetched(mail); }};
  auto fetched = imap::sync_folders_streamed(secret.host, secret.username, secret.password, since, folders, *stored,
                                             kRunBudget, sink, &held);
  if (store.removed()) return removed();
  if (!fetched && fetched.error().in_sink) return storing(std::move(fetched.error().message));
  if (!fetched) return provider(std::move(fetched.error().message));

  if (auto saved = store.finish(fetched->states); !saved) return store.removed() ? removed() : storing(std::move(saved.error()));
  store.warn();
  return {};
}

// The caller awaits it: the references outlive the coroutine.
asio::awaitable<std::expected<void, RunFailure>> run_graph(const runtime::AppHandle& app, EmailState& state,
                                                           std::string_view account_id, const EmailSecret& secret,
                                                           const std::optional<std::string>& since,
                                                           const std::vector<std::string>& folders) {
  auto cursors = state.with_db(app, [&](cache::Connection& db) { return graph_cursors(db, account_id); });
  if (!cursors) co_return other(std::move(cursors.error()));

  GraphStore store(app, state, account_id, rules::normalize_sync_since(since).value_or(std::nullopt));
  const graph::RunSink sink{[&](const graph::FolderCheck& check) { return store.page(check); },
                            [&](const graph::FetchedMail& item) { return store.fetched(item); }};
  auto fetched = co_await graph::sync_folders_streamed(secret, since, folders, *cursors, kRunBudget, sink);
  if (store.removed()) co_return removed();
  if (!fetched && !fetched.error().in_sink) co_return provider(std::move(fetched.error().message));

  // A mailbox disconnected meanwhile gets no secret back.
  auto present = state.with_db(app, [&](cache::Connection& db) { return still_present(db, account_id); });
  if (!present) co_return storing(std::move(present.error()));
  if (!*present) co_return removed();
  // The secret is saved once the download is over, also when storing ended it.
  const EmailSecret& fresh = fetched ? fetched->secret : *fetched.error().secret;
  if (auto saved = secrets::save(account_id, fresh); !saved) co_return other(std::move(saved.error()));
  if (!fetched) co_return storing(std::move(fetched.error().message));

  if (auto saved = store.finish(*fetched); !saved) {
    if (!store.removed()) co_return storing(std::move(saved.error()));
    // Disconnected after the secret was saved: it must not outlive the mailbox.
    (void)secrets::remove(account_id);
    co_return removed();
  }
  store.warn();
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
  // still_present recognises a missing mailbox by this exact text, so both places must use the
  // same constant.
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

cache::Result<std::optional<std::string>> vanished_twin(cache::Connection& db, std::string_view account_id,
                                                        std::string_view message_id, std::string_view sender) {
  const auto key = rules::identity_lookup_key(message_id);
  if (!key) return std::nullopt;
  auto rows = cache::vanished_messages(db, account_id, *key);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<rules::StoredIdentity> identities;
  identities.reserve(rows->size());
  for (auto& v : *rows)
    identities.push_back(rules::StoredIdentity{std::move(v.provider_message_id),
                                               v.message_id ? std::move(*v.message_id) : std::string(),
                                               std::move(v.sender), true});
  return rules::reconcile_vanished(identities, message_id, sender);
}

cache::Status store_parsed(cache::Connection& db, std::string_view account_id, std::string_view provider_message_id,
                           std::string_view folder, const parse::ParsedMessage& parsed,
                           std::span<const std::uint8_t> raw) {
  const cache::NewMessage row{
      std::string(account_id), std::string(provider_message_id), std::string(folder), parsed.message_id,
      parsed.sender,           parsed.recipients,                parsed.sent_at,      parsed.subject,
      parsed.body_text,        parsed.body_html,                 cache::Bytes(),
      parsed.in_reply_to,      parsed.references,
  };

  auto twin = vanished_twin(db, account_id, parsed.message_id.value_or(""), parsed.sender);
  if (!twin) return std::unexpected(std::move(twin.error()));
  std::optional<std::string> match = std::move(*twin);
  if (match && *match != provider_message_id) {
    // A row under this key is this message already (a vanished twin with the same Message-ID
    // and sender was another copy): it is updated, and the twin is left as it is.
    auto present = cache::message_exists(db, account_id, provider_message_id);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) match.reset();
  }
  // The row and its attachments go in together or not at all.
  return cache::all_or_nothing(db, [&]() -> cache::Status {
    // The raw source and the attachments' contents are bound where they are, never copied.
    auto written = match ? cache::rekey_message(db, row, raw, *match) : cache::upsert_message(db, row, raw);
    if (!written) return written;
    // The re-keyed row's attachments under its old key belong to no message any more.
    if (match && *match != provider_message_id)
      if (auto done = cache::delete_attachments(db, account_id, *match); !done) return done;
    if (auto done = cache::delete_attachments(db, account_id, provider_message_id); !done) return done;
    std::int64_t ordinal = 0;
    for (const auto& a : parsed.attachments)
      if (auto done = cache::insert_attachment(db, account_id, provider_message_id, parse::stored_fields(a, ordinal++),
                                               a.bytes);
          !done)
        return done;
    return {};
  });
}

cache::Status store_graph(cache::Connection& db, std::string_view account_id,
                          const std::vector<graph::FetchedMail>& items, const std::vector<graph::CursorUpdate>& cursors,
                          const std::vector<graph::FolderCheck>& checks, const std::optional<std::string>& since_day) {
  for (const graph::FolderCheck& check : checks)
    if (auto begun = begin_check(db, account_id, check, since_day); !begun) return begun;
  std::vector<Warning> warnings;
  for (const auto& item : items)
    if (auto done = store_item(db, account_id, item, warnings); !done) return done;
  return finish_graph(db, account_id, cursors, checks);
}


cache::Result<imap::FolderStates> folder_states(cache::Connection& db, std::string_view account_id) {
  auto paths = cache::folder_paths(db, account_id);
  if (!paths) return std::unexpected(std::move(paths.error()));
  imap::FolderStates out;
  for (auto& path : *paths) {
    auto folder = cache::folder_state(db, account_id, path);
    // One state that cannot be read fails the whole list, so a run does not start its download
    // from a partial set.
    if (!folder) return std::unexpected(std::move(folder.error()));
    out.emplace_back(std::move(path), std::move(*folder));
  }
  return out;
}

cache::Result<imap::HeldUids> held_uids(cache::Connection& db, std::string_view account_id,
                                       const imap::FolderStates& states) {
  imap::HeldUids out;
  for (const auto& [path, folder_state] : states) {
    if (!folder_state.uid_validity) continue;  // nothing was stored under a known UIDVALIDITY
    auto rows = cache::folder_messages(db, account_id, path);
    if (!rows) return std::unexpected(std::move(rows.error()));
    const std::string prefix = imap_message_key(path, *folder_state.uid_validity, "");
    std::vector<std::uint32_t> uids;
    for (const auto& row : *rows)
      if (row.provider_message_id.starts_with(prefix))
        if (const auto uid = uid_of(std::string_view(row.provider_message_id).substr(prefix.size()))) uids.push_back(*uid);
    std::ranges::sort(uids);
    out.emplace_back(path, std::move(uids));
  }
  return out;
}

cache::Status prune_vanished(cache::Connection& db, std::string_view account_id) {
  const auto cutoff = std::chrono::system_clock::now() - kVanishedKept;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(cutoff.time_since_epoch()).count();
  if (auto done = cache::prune_vanished(db, account_id, millis); !done) return done;
  return cache::reclaim_space(db);
}

cache::Result<std::vector<graph::StoredCursor>> graph_cursors(cache::Connection& db, std::string_view account_id) {
  return cache::folder_cursors(db, account_id);
}

// app and account_id are taken by value because the coroutine frame keeps its own copies across
// suspensions, whatever happens to the caller's.
asio::awaitable<std::expected<void, RunFailure>> run_inner(runtime::AppHandle app, EmailState& state,
                                                           std::string account_id) {
  auto row = state.with_db(app, [&](cache::Connection& db) { return account_row(db, account_id); });
  if (!row) co_return other(std::move(row.error()));

  auto secret = secrets::load(account_id);
  if (!secret) co_return other(std::move(secret.error()));
  // The load itself succeeded but found nothing stored, which gets its own text, apart from a
  // failed load.
  if (!*secret) co_return other(std::string(kSecretMissing));

  auto folders = state.with_db(app, [&](cache::Connection& db) { return cache::list_account_folders(db, account_id); });
  if (!folders) co_return other(std::move(folders.error()));

  // The road follows the kind of the secret, not the row's provider.
  if (const auto* imap_secret = std::get_if<secrets::Imap>(&**secret))
    co_return run_imap(app, state, account_id, *imap_secret, row->sync_since, *folders);
  // Any secret that is not an IMAP one comes here. secret, row and folders live in this frame
  // until the await ends, which keeps the references held by run_graph valid.
  co_return co_await run_graph(app, state, account_id, **secret, row->sync_since, *folders);
}

graph::Task<void> run(runtime::AppHandle app, EmailState& state, std::string account_id) {
  if (!state.run_gate().try_start(account_id)) co_return std::unexpected(std::string(kAlreadyRunning));
  struct Finish {
    EmailState& state;
    std::string_view id;
    ~Finish() {
      platform::memory::give_back();
      state.run_gate().finish(id);
    }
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
  switch (outcome.error().kind) {
    case FailureKind::provider:
      (void)state.with_db(app,
                          [&](cache::Connection& db) { return cache::set_status(db, account_id, "needs_reauth", false); });
      emit(app, account_id, "error", std::nullopt, std::nullopt, outcome.error().message);
      break;
    case FailureKind::storing:
    case FailureKind::mailbox_removed:
      emit(app, account_id, "error", std::nullopt, std::nullopt, outcome.error().message);
      break;
    case FailureKind::other: break;
  }
  co_return std::unexpected(std::move(outcome.error().message));
}

}  // namespace email::sync
