// The mailbox setup and status commands.
#include "email/mailboxes.hpp"

#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include "email/commands.hpp"
#include "email/graph.hpp"
#include "email/imap.hpp"
#include "email/oauth.hpp"
#include "email/rules.hpp"
#include "email/secrets.hpp"
#include "email/sync.hpp"
#include "runtime/async_reply.hpp"
#include "platform/random.hpp"
#include "util/args.hpp"

namespace email::commands {
namespace {

// Shared by commit, which checks the form as sent, and imap_login_parts, which checks the values
// left after the stored ones are filled in.
constexpr std::string_view kMissingParts = "address, username, and password are required";


// The result is a view into `text`, so it must not outlive the string it was taken from. Empty and
// all-blank input give an empty view; inner blanks stay, so "  a b " becomes "a b".
std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A text that is missing, null or blank counts as not given; otherwise the text as sent.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text || trim(*text).empty()) return std::nullopt;
  return text;
}

// The result has two layers: an error means the store could not be read, while an empty optional
// means the read worked but found no entry. Callers have to test them in that order.
std::expected<std::optional<EmailSecret>, std::string> load_secret(std::string_view id) { return secrets::load(id); }

// The stored secret, with "mailbox secret is missing" for no entry.
std::expected<EmailSecret, std::string> require_secret(std::string_view id) {
  auto secret = load_secret(id);
  if (!secret) return std::unexpected(std::move(secret.error()));
  if (!*secret) return std::unexpected(std::string(sync::kSecretMissing));
  // The first `*` opens the expected and the second the optional; both were checked above, so the
  // secret can be moved out.
  return std::move(**secret);
}

// Turns a result into a reply: an error passes through as its text, a value is converted to JSON,
// for which the to_json overloads further down serve the types of this code.
template <class T>
runtime::Reply reply_of(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  // A void result has no value to convert, so the choice must be made at compile time; an ordinary
  // `if` would still have to compile Json(*result) for void.
  if constexpr (std::is_void_v<T>)
    return util::Json(nullptr);
  else
    return util::Json(*result);
}

template <class T>
void reply_with(runtime::ReplyChannel& reply, std::expected<T, std::string> result) {
  reply.send(reply_of(std::move(result)));
}

// The reply of a command whose work is a coroutine, once it ends.
template <class T>
asio::awaitable<runtime::Reply> reply_when_done(graph::Task<T> work) {
  // The task is a by-value parameter, so it lives in this coroutine's own frame until the awaited
  // work has ended.
  co_return reply_of(co_await std::move(work));
}

// Subtraction that stops at the ends of the 64-bit range instead of wrapping. Overflow with a
// negative b means the true result is too large, so it yields the maximum; with a positive b it is
// too small, so the minimum minus 1 stays the minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Multiplication with the same clamping. A product with a zero factor cannot overflow, so both
// operands are non-zero when the signs are compared: different signs mean the true product lies
// below the range, equal signs above it.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

// The statements of an edit under one hold of the cache lock: the row, the folder choice,
// then the cursor rule.
cache::Status apply_edit(cache::Connection& db, std::string_view id, std::string_view address,
                         const std::optional<std::string>& old_since, const std::optional<std::string>& new_since,
                         const std::vector<std::string>& folders) {
  // Each step runs only if the one before it succeeded, and the first failure is returned as it
  // is.
  if (auto done = cache::update_mailbox(db, id, address, new_since); !done) return done;
  if (auto done = cache::replace_account_folders(db, id, folders); !done) return done;
  // `old_since` has to come from a read made before this edit, because the update above has
  // already written the new start to the row. The cursors go last, and only when the start moved
  // back, since they record progress made under the later start.
  if (start_moved_earlier(old_since, new_since)) return cache::clear_folder_cursors(db, id);
  return {};
}

// A new mailbox: the secret first, then its row and folder choice; a failing cache step takes
// the secret away again.
std::expected<EmailAccountStatus, std::string> create_mailbox(const runtime::AppHandle& app, EmailState& state,
                                                              std::string_view provider, std::string_view address,
                                                              const EmailSecret& secret,
                                                              const std::optional<std::string>& since,
                                                              const std::vector<std::string>& folders) {
  // One fresh id names both the secret and the row, which is how require_secret later finds the
  // secret that belongs to an account.
  auto id = platform::random::uuid_v4();
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto saved = secrets::save(*id, secret); !saved) return std::unexpected(std::move(saved.error()));
  std::expected<void, std::string> stored;
  // The secret is already saved here, so an exception from the cache step has to remove it too
  // before it travels on; otherwise a secret would remain under an id that has no row.
  try {
    stored = state.with_db(app, [&](cache::Connection& db) -> cache::Status {
      if (auto done = cache::insert_account(db, *id, provider, address, since); !done) return done;
      return cache::replace_account_folders(db, *id, folders);
    });
  } catch (...) {
    (void)secrets::remove(*id);
    throw;
  }
  // The same clean-up for an ordinary error. The removal's own result is dropped so that the
  // caller sees the cache error that caused it.
  if (!stored) {
    (void)secrets::remove(*id);
    return std::unexpected(std::move(stored.error()));
  }
  // The status is built from the row as read back from the cache, not from the arguments.
  return account_status(app, state, *id);
}

// The arguments of a commit as the caller sent them, untrimmed. A missing or blank `account_id`
// means a new mailbox, otherwise an edit; `pending_id` names a finished Microsoft sign-in waiting
// in the pending map.
struct CommitArgs {
  std::optional<std::string> account_id;
  std::optional<std::string> pending_id;
  // For "imap", an empty `password` on an edit means keeping the stored one, and a blank `host` is
  // filled in by imap_login_parts.
  std::string provider, address, host, username, password;
  std::optional<std::string> sync_since;
  std::vector<std::string> folder_ids;
};

// Checks the form, then takes one of five ways: create or edit an IMAP mailbox, edit a Graph
// mailbox without a new sign-in, or use a pending sign-in to create or edit one. The checks on
// folders, start date and provider come first, so input they reject changes neither the secrets,
// the cache nor the pending map.
std::expected<EmailAccountStatus, std::string> commit(const runtime::AppHandle& app, EmailState& state,
                                                      const CommitArgs& a) {
  std::vector<std::string> folders;
  // Blank ids are dropped and the others stored trimmed, so a list such as {" ", ""} counts as
  // choosing no folder. Duplicates are passed on as they are.
  for (const auto& f : a.folder_ids)
    if (auto t = trim(f); !t.empty()) folders.emplace_back(t);
  if (folders.empty()) return std::unexpected(std::string("choose at least one folder"));

  // Again two layers: an error rejects the commit, while success may still hold an empty optional,
  // meaning that no start date is set. That is why `*since` is handed on as an optional.
  auto since = rules::normalize_sync_since(a.sync_since);
  if (!since) return std::unexpected(std::move(since.error()));
  const std::optional<std::string> id = given(a.account_id);
  const std::optional<std::string> pending = given(a.pending_id);
  if (a.provider != "imap" && a.provider != "graph") return std::unexpected(std::string("unknown mailbox provider"));

  if (a.provider == "imap") {
    const std::string address(trim(a.address));
    // The user name is required here even though imap_login_parts could take it from the stored
    // secret, so an edit that leaves the password empty must still send the user name.
    if (address.empty() || trim(a.username).empty()) return std::unexpected(std::string(kMissingParts));
    // Passing `id` is what allows an empty password on an edit; for a new mailbox it is empty and
    // the same input fails with "password is required".
    auto login = imap_login_parts(address, a.host, a.username, a.password, id);
    if (!login) return std::unexpected(std::move(login.error()));
    // Stores the resolved parts rather than the raw form values, so a host derived from the
    // address is saved and later logins need not derive it again.
    const EmailSecret secret = secrets::Imap{login->username, login->password, login->host};
    if (!id) return create_mailbox(app, state, "imap", address, secret, *since, folders);

    // The row is read before anything is written: a failed lookup ends the edit with the old
    // secret intact, and the row supplies the old start date that apply_edit compares with the new
    // one.
    auto row = find_account(app, state, *id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (auto saved = secrets::save(*id, secret); !saved) return std::unexpected(std::move(saved.error()));
    auto edited = state.with_db(
        app, [&](cache::Connection& db) { return apply_edit(db, *id, address, row->sync_since, *since, folders); });
    if (!edited) return std::unexpected(std::move(edited.error()));
    return account_status(app, state, *id);
  }

  // Microsoft 365: address, host, user name and password are not used.
  if (!pending && !id) return std::unexpected(std::string("microsoft sign-in is missing"));
  // An edit without a new sign-in leaves the secret alone and writes the row's own address back,
  // so just the start date and the folder choice can change.
  if (!pending) {
    auto row = find_account(app, state, *id);
    if (!row) return std::unexpected(std::move(row.error()));
    auto edited = state.with_db(app, [&](cache::Connection& db) {
      return apply_edit(db, *id, row->address, row->sync_since, *since, folders);
    });
    if (!edited) return std::unexpected(std::move(edited.error()));
    return account_status(app, state, *id);
  }

  auto signed_in = state.with_pending([&](EmailState::PendingMap& map) -> std::expected<PendingGraph, std::string> {
    // extract takes the entry out of the map while it is held, so one sign-in serves one commit: a
    // second commit with the same id finds nothing and reports it as expired. Using a.pending_id
    // as the key is sound because `pending` being set proves it is present, and given() does not
    // alter the text.
    auto node = map.extract(*a.pending_id);
    if (node.empty()) return std::unexpected(std::string("microsoft sign-in expired"));
    return std::move(node.mapped());
  });
  if (!signed_in) return std::unexpected(std::move(signed_in.error()));
  if (!id) return create_mailbox(app, state, "graph", signed_in->address, signed_in->secret, *since, folders);

  auto row = find_account(app, state, *id);
  if (!row) return std::unexpected(std::move(row.error()));
  // A new sign-in on an existing mailbox replaces its secret, and the edit below its address as
  // well, while the account id stays the same.
  if (auto saved = secrets::save(*id, signed_in->secret); !saved) return std::unexpected(std::move(saved.error()));
  auto edited = state.with_db(app, [&](cache::Connection& db) {
    return apply_edit(db, *id, signed_in->address, row->sync_since, *since, folders);
  });
  if (!edited) return std::unexpected(std::move(edited.error()));
  return account_status(app, state, *id);
}

// Lists the folders for login details that may not be saved yet. It touches neither the cache nor
// the stored secrets, except to read a secret when the password is left empty for an existing
// account.
std::expected<std::vector<MailboxFolderChoice>, std::string> probe(const std::string& address, const std::string& host,
                                                                   const std::string& username,
                                                                   const std::string& password,
                                                                   const std::optional<std::string>& account_id) {
  auto login = imap_login_parts(address, host, username, password, account_id);
  if (!login) return std::unexpected(std::move(login.error()));
  auto listed = imap::list_folder_choices(login->host, login->username, login->password);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<MailboxFolderChoice> out;
  // The ticks come from the listing's own defaults here, and no saved selection is passed;
  // folder_list does the reverse.
  for (auto& f : *listed) out.push_back(folder_choice(std::move(f.id), std::move(f.name), f.checked, std::nullopt));
  return out;
}

// A saved mailbox as the edit form needs it: its row, its secret and its folder selection,
// read in that order; the first failure is the error.
struct SavedMailbox {
  cache::AccountRow row;
  EmailSecret secret;
  std::vector<std::string> selection;
};

// The row and the selection are read in two separate with_db calls with the secret read between
// them, so the three parts are not one snapshot.
std::expected<SavedMailbox, std::string> saved_mailbox(const runtime::AppHandle& app, EmailState& state,
                                                       std::string_view id) {
  auto row = find_account(app, state, id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto secret = require_secret(id);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto folders = state.with_db(app, [&](cache::Connection& db) { return cache::list_account_folders(db, id); });
  if (!folders) return std::unexpected(std::move(folders.error()));
  return SavedMailbox{std::move(*row), std::move(*secret), std::move(*folders)};
}

// Collects what the edit form shows. The password is left out on purpose of the result type's use
// here: the form sends it back empty and imap_login_parts then takes the stored one.
std::expected<MailboxSettings, std::string> settings(const runtime::AppHandle& app, EmailState& state,
                                                     std::string_view id) {
  auto saved = saved_mailbox(app, state, id);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // The two empty strings are the host and the user name; they stay empty for a mailbox whose
  // secret is not an IMAP one.
  MailboxSettings out{saved->row.address, saved->row.provider, "", "", saved->row.sync_since,
                      std::move(saved->selection)};
  if (const auto* imap_secret = std::get_if<secrets::Imap>(&saved->secret)) {
    out.host = imap_secret->host;
    out.username = imap_secret->username;
  }
  return out;
}

// A coroutine, as are test_graph and test: `state` is the application's managed state and
// outlives it.
graph::Task<MailboxFolderList> folder_list(runtime::AppHandle app, EmailState& state, std::string id) {
  auto saved = saved_mailbox(app, state, id);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // This reference points into `saved`, which lives in the coroutine frame and so stays valid
  // across the co_await below.
  const auto& secret = saved->secret;

  std::vector<std::pair<std::string, std::string>> listed;  // id, name
  // The IMAP listing is a blocking call and this branch does not suspend; the Graph branch awaits
  // its answer.
  if (const auto* imap_secret = std::get_if<secrets::Imap>(&secret)) {
    auto choices = imap::list_folder_choices(imap_secret->host, imap_secret->username, imap_secret->password);
    if (!choices) co_return std::unexpected(std::move(choices.error()));
    for (auto& c : *choices) listed.emplace_back(std::move(c.id), std::move(c.name));
  } else {
    auto choices = co_await graph::list_choices(secret);
    if (!choices) co_return std::unexpected(std::move(choices.error()));
    // The listing hands back a secret along with the folders, and it is saved before the reply is
    // built; a failed save fails the whole listing. This `saved` hides the outer one just for the
    // if statement, so the lines below read the mailbox again.
    if (auto saved = secrets::save(id, choices->secret); !saved) co_return std::unexpected(std::move(saved.error()));
    for (auto& c : choices->folders) listed.emplace_back(std::move(c.id), std::move(c.name));
  }
  MailboxFolderList out{saved->row.address, saved->row.sync_since, {}};
  // Nothing is ticked by default here; the saved selection is handed over for folder_choice to
  // work with.
  for (auto& [folder_id, name] : listed)
    out.folders.push_back(folder_choice(std::move(folder_id), std::move(name), false, saved->selection));
  co_return out;
}

// The test of a Graph mailbox: a fresh token and the profile read; the fresh secret is saved.
graph::Task<void> test_graph(std::string id, EmailSecret secret) {
  // Both parameters are taken by value so that they outlive the suspension at the profile read.
  auto fresh = graph::ensure_fresh(std::move(secret));
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  auto token = graph::access_of(*fresh);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The address itself is not used or compared with the row; what counts is that the read succeeds
  // with this token.
  if (auto address = co_await graph::profile_address(*token); !address)
    co_return std::unexpected(std::move(address.error()));
  // Reached only after the profile read succeeded. The save is part of the test, so its failure
  // becomes the outcome.
  co_return secrets::save(id, *fresh);
}

graph::Task<void> test(runtime::AppHandle app, EmailState& state, std::string id) {
  // A missing or unreadable secret ends the test here, before the status is written, so the row
  // keeps its previous status.
  auto secret = require_secret(id);
  if (!secret) co_return std::unexpected(std::move(secret.error()));
  std::expected<void, std::string> outcome;
  if (const auto* imap_secret = std::get_if<secrets::Imap>(&*secret))
    outcome = imap::login(imap_secret->host, imap_secret->username, imap_secret->password);
  else
    outcome = co_await test_graph(id, std::move(*secret));
  (void)state.with_db(app, [&](cache::Connection& db) {
    // Any failed outcome is recorded as "needs_reauth", a connection that timed out as much as a
    // refused login. The result of this write is ignored so that the caller gets the outcome of
    // the test itself.
    return cache::set_status(db, id, outcome ? "ok" : "needs_reauth", false);
  });
  co_return outcome;
}

}  // namespace

// The key names are what the caller of the commands reads, so renaming one changes the interface.
// "lastSyncAt" is set even for a mailbox without a sync time.
void to_json(util::Json& j, const EmailAccountStatus& s) {
  j = util::Json::object();
  j["id"] = s.id;
  j["provider"] = s.provider;
  j["address"] = s.address;
  j["intervalSecs"] = s.interval_secs;
  j["lastSyncAt"] = util::nullable(s.last_sync_at);
  j["status"] = s.status;
  j["running"] = s.running;
}

// Carries no password; "host" and "username" are empty strings for a Graph mailbox.
void to_json(util::Json& j, const MailboxSettings& s) {
  j = util::Json::object();
  j["address"] = s.address;
  j["provider"] = s.provider;
  j["host"] = s.host;
  j["username"] = s.username;
  j["syncSince"] = util::nullable(s.sync_since);
  j["folderIds"] = s.folder_ids;
}

void to_json(util::Json& j, const MailboxFolderList& l) {
  j = util::Json::object();
  j["address"] = l.address;
  j["syncSince"] = util::nullable(l.sync_since);
  // Set to an array before the loop, so a mailbox without folders gives [] instead of null.
  j["folders"] = util::Json::array();
  for (const auto& f : l.folders) j["folders"].push_back(util::Json(f));
}

// `running` is always false in a status built from a row, since nothing here looks at whether a
// sync is under way.
EmailAccountStatus status_of(const cache::AccountRow& row) {
  return EmailAccountStatus{row.id, row.provider, row.address, row.interval_secs, row.last_sync_at, row.status, false};
}

std::expected<cache::AccountRow, std::string> find_account(const runtime::AppHandle& app, EmailState& state,
                                                           std::string_view id) {
  // Takes the cache through with_db for this one read. Code already inside a with_db body calls
  // sync::account_row directly, as sync_due does.
  return state.with_db(app, [&](cache::Connection& db) { return sync::account_row(db, id); });
}

std::expected<EmailAccountStatus, std::string> account_status(const runtime::AppHandle& app, EmailState& state,
                                                              std::string_view id) {
  auto row = find_account(app, state, id);
  if (!row) return std::unexpected(std::move(row.error()));
  return status_of(*row);
}

std::expected<ImapLoginParts, std::string> imap_login_parts(std::string_view address, std::string_view host,
                                                            std::string_view username, std::string_view password,
                                                            const std::optional<std::string>& account_id) {
  // The user name is trimmed but the password is kept exactly as sent, because blanks can be part
  // of it.
  std::string user(trim(username));
  std::string pass(password);
  std::string server(host);
  // An empty password is the sole trigger for reading the stored secret. With a password given, a
  // blank host is derived from the address even if the account has one stored.
  if (pass.empty()) {
    // probe passes the account id on without given(), so an empty string can arrive here and
    // counts as no account.
    if (!account_id || account_id->empty()) return std::unexpected(std::string("password is required"));
    auto secret = require_secret(*account_id);
    if (!secret) return std::unexpected(std::move(secret.error()));
    const auto* stored = std::get_if<secrets::Imap>(&*secret);
    if (!stored) return std::unexpected(std::string("mailbox is not an IMAP account"));
    pass = stored->password;
    // Values that were sent win over the stored ones. With an empty password, user name "bob" and
    // a blank host, the result is the stored password and host with "bob".
    if (user.empty()) user = stored->username;
    if (trim(server).empty()) server = stored->host;
  }
  if (user.empty() || pass.empty()) return std::unexpected(std::string(kMissingParts));
  // trim returns a view into `server` itself, so a new string is built from it before the
  // assignment replaces the old contents.
  server = std::string(trim(server));
  if (server.empty()) {
    const auto at = address.find('@');
    std::string_view domain = at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
    // Keeps what lies between the first and second "@", or everything after the first when there
    // is no second. From "x@y@z" the first cut leaves "y@z" and this one "y", giving the server
    // "imap.y"; an address without "@" leaves nothing and fails.
    domain = domain.substr(0, domain.find('@'));
    if (domain.empty()) return std::unexpected(std::string("mailbox address has no domain"));
    server = "imap." + std::string(domain);
  }
  return ImapLoginParts{std::move(server), std::move(user), std::move(pass)};
}

// No start date means no lower limit. So an old empty value cannot be moved earlier, and removing
// an existing date counts as moving it.
bool start_moved_earlier(const std::optional<std::string>& old_since, const std::optional<std::string>& new_since) {
  if (!old_since) return false;
  // The dates are compared as plain text, which relies on the normalised form sorting as text in
  // the order of time. Equal dates do not count as moved.
  return !new_since || *new_since < *old_since;
}

std::int64_t now_millis() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 instead of a negative time.
  if (since_epoch.count() < 0) return 0;
  return duration_cast<milliseconds>(since_epoch).count();
}

// A mailbox that has not been synchronised is due at once. Otherwise the elapsed milliseconds must
// reach the interval: with 900 seconds and a last sync at 1,000,000, it is due from 1,900,000 on
// and not at 1,899,999. A last sync in the future gives a negative difference, and the clamped
// arithmetic keeps extreme stored values from wrapping.
bool sync_due_at(const cache::AccountRow& row, std::int64_t now_ms) {
  if (!row.last_sync_at) return true;
  return saturating_sub(now_ms, *row.last_sync_at) >= saturating_mul(row.interval_secs, 1000);
}

// The handlers.

void probe_imap(const runtime::AppHandle&, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_probe_imap");
  auto address = r.required<std::string>("address");
  auto host = r.required<std::string>("host");
  auto username = r.required<std::string>("username");
  auto password = r.required<std::string>("password");
  auto account_id = r.optional<std::string>("accountId");
  // The reader is asked once after all reads, so the values above must not be used before this
  // check. The other handlers follow the same pattern.
  if (!r.ok()) return reply.fail(r.error());
  // Runs the probe within the handler, which therefore returns only after the server has answered
  // or a limit was hit.
  reply_with(reply, probe(address, host, username, password, account_id));
}

void commit_mailbox(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_commit_mailbox");
  CommitArgs a;
  a.account_id = r.optional<std::string>("accountId");
  a.pending_id = r.optional<std::string>("pendingId");
  a.provider = r.required<std::string>("provider");
  a.address = r.required<std::string>("address");
  a.host = r.required<std::string>("host");
  a.username = r.required<std::string>("username");
  a.password = r.required<std::string>("password");
  a.sync_since = r.optional<std::string>("syncSince");
  a.folder_ids = r.required<std::vector<std::string>>("folderIds");
  if (!r.ok()) return reply.fail(r.error());
  reply_with(reply, commit(app, app.state<EmailState>(), a));
}

void mailbox_settings(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_mailbox_settings");
  auto id = r.required<std::string>("accountId");
  if (!r.ok()) return reply.fail(r.error());
  reply_with(reply, settings(app, app.state<EmailState>(), id));
}

void list_mailbox_folders(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_list_mailbox_folders");
  auto id = r.required<std::string>("accountId");
  if (!r.ok()) return reply.fail(r.error());
  // The work goes on after this handler returns, so the coroutine gets its own copy of `app` and
  // the moved id; `state` alone is passed by reference.
  runtime::reply_later(app.tasks(), "email_list_mailbox_folders",
                       reply_when_done(folder_list(app, app.state<EmailState>(), std::move(id))), reply);
}

void cancel_pending(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_cancel_pending");
  auto pending_id = r.required<std::string>("pendingId");
  if (!r.ok()) return reply.fail(r.error());
  reply_with(reply, app.state<EmailState>().with_pending([&](EmailState::PendingMap& map) -> std::expected<void, std::string> {
    // Erasing an id that is not in the map does nothing, so cancelling twice, or after a commit
    // has used the sign-in, still succeeds.
    map.erase(pending_id);
    return {};
  }));
}

void list_accounts(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_list_accounts");
  if (!r.ok()) return reply.fail(r.error());
  reply_with(reply, app.state<EmailState>().with_db(
                        app, [](cache::Connection& db) -> cache::Result<std::vector<EmailAccountStatus>> {
                          // All rows are read and converted in one with_db call; no accounts gives
                          // an empty array, not an error.
                          auto rows = cache::list_accounts(db);
                          if (!rows) return std::unexpected(std::move(rows.error()));
                          std::vector<EmailAccountStatus> out;
                          for (const auto& row : *rows) out.push_back(status_of(row));
                          return out;
                        }));
}

void sync_due(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_sync_due");
  auto id = r.required<std::string>("accountId");
  if (!r.ok()) return reply.fail(r.error());
  reply_with(reply, app.state<EmailState>().with_db(app, [&](cache::Connection& db) -> cache::Result<bool> {
    auto row = sync::account_row(db, id);
    if (!row) return std::unexpected(std::move(row.error()));
    return sync_due_at(*row, now_millis());
  }));
}

void set_interval(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_set_interval");
  auto id = r.required<std::string>("accountId");
  auto seconds = r.required<std::int64_t>("seconds");
  if (!r.ok()) return reply.fail(r.error());
  // The minimum itself is accepted; a smaller value, including zero and negative ones, is refused
  // before the cache is touched.
  if (seconds < kMinimumIntervalSecs)
    return reply.fail("interval must be at least " + std::to_string(kMinimumIntervalSecs) + " seconds");
  reply_with(reply, app.state<EmailState>().with_db(
                        app, [&](cache::Connection& db) { return cache::set_interval(db, id, seconds); }));
}

void test_mailbox(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_test_mailbox");
  auto id = r.required<std::string>("accountId");
  if (!r.ok()) return reply.fail(r.error());
  runtime::reply_later(app.tasks(), "email_test_mailbox",
                       reply_when_done(test(app, app.state<EmailState>(), std::move(id))), reply);
}

void disconnect(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_disconnect");
  auto id = r.required<std::string>("accountId");
  if (!r.ok()) return reply.fail(r.error());
  // The secret goes first. If it cannot be removed, the row stays, so the mailbox is still listed
  // and can be disconnected again.
  if (auto removed = secrets::remove(id); !removed) return reply.fail(std::move(removed.error()));
  reply_with(reply, app.state<EmailState>().with_db(
                        app, [&](cache::Connection& db) { return cache::delete_account(db, id); }));
}

void sync(const runtime::AppHandle& app, const util::Json& args, runtime::ReplyChannel& reply) {
  util::args::Reader r(args, "email_sync");
  auto id = r.required<std::string>("accountId");
  if (!r.ok()) return reply.fail(r.error());
  runtime::reply_later(app.tasks(), "email_sync",
                       reply_when_done(sync::run(app, app.state<EmailState>(), std::move(id))), reply);
}

}  // namespace email::commands
