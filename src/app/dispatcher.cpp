/*
 * Turns a command name from a request into a queued call of its handler. The names sit in one
 * constant table, and a second index, built at compile time, groups them by length so that a
 * lookup compares only names as long as the one asked for. A found command is posted to one of two
 * task queues according to its kind, and its result or failure travels back on the reply channel.
 * Nothing here changes at run time, so lookups need no lock.
 */
#include "app/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include "app/documents.hpp"
#include "citius/commands.hpp"
#include "email/commands.hpp"

namespace app::dispatcher {
namespace {

using enum Kind;
namespace c = citius::commands;
namespace e = email::commands;

// Keep the names in strict byte order, which the check below enforces. A new row also means
// changing the count there, and the length bounds if its name falls outside them.
constexpr std::array table{
    Command{"citius_clear_credentials", Task, c::clear_credentials},
    Command{"citius_get_status", Task, c::get_status},
    Command{"citius_import_active_processes", Task, c::import_active_processes},
    Command{"citius_save_credentials", Task, c::save_credentials},
    Command{"citius_save_preferences", Task, c::save_preferences},
    Command{"citius_sync", Task, c::sync},
    Command{"citius_test_connection", Task, c::test_connection},
    Command{"email_begin_graph", Task, e::begin_graph},
    Command{"email_cancel_pending", Task, e::cancel_pending},
    Command{"email_commit_mailbox", Synchronous, e::commit_mailbox},
    Command{"email_disconnect", Task, e::disconnect},
    Command{"email_get_classification", Task, e::get_classification},
    Command{"email_get_message", Task, e::get_message},
    Command{"email_is_ingested", Task, e::is_ingested},
    Command{"email_list_accounts", Task, e::list_accounts},
    Command{"email_list_attachments", Task, e::list_attachments},
    Command{"email_list_classified", Task, e::list_classified},
    Command{"email_list_local_folders", Task, e::list_local_folders},
    Command{"email_list_mailbox_folders", Task, e::list_mailbox_folders},
    Command{"email_list_messages", Task, e::list_messages},
    Command{"email_list_suggestions", Task, e::list_suggestions},
    Command{"email_mailbox_settings", Task, e::mailbox_settings},
    Command{"email_mark_classified", Task, e::mark_classified},
    Command{"email_mark_ingested", Task, e::mark_ingested},
    Command{"email_probe_imap", Task, e::probe_imap},
    Command{"email_put_classification", Task, e::put_classification},
    Command{"email_put_suggestions", Task, e::put_suggestions},
    Command{"email_read_attachment", Task, e::read_attachment},
    Command{"email_set_interval", Task, e::set_interval},
    Command{"email_sync", Task, e::sync},
    Command{"email_sync_due", Task, e::sync_due},
    Command{"email_test_mailbox", Task, e::test_mailbox},
    Command{"set_file_readonly", Synchronous, documents::set_file_readonly_command},
};

// The bounds are met exactly by email_sync (10 bytes) and citius_import_active_processes (30
// bytes).
constexpr std::size_t min_length = 10;
constexpr std::size_t max_length = 30;

// Table indexes grouped by name length: bucket n holds the commands whose names have n bytes.
struct Buckets {
  // One byte per entry is enough while the table holds no more than 256 commands.
  std::array<std::uint8_t, table.size()> index{};
  std::array<std::uint8_t, max_length + 2> start{};  // bucket n is index[start[n] .. start[n + 1])
};

// For each length in turn, records where its bucket begins and appends the matching table
// positions. Lengths 0 to 9 match nothing, so start[10] is 0; email_sync puts 29 in index[0], and
// citius_sync, the only name of 11 bytes, puts 5 in index[1], giving start[11] = 1 and start[12] =
// 2.
constexpr Buckets make_buckets() {
  Buckets b;
  std::size_t next = 0;
  for (std::size_t n = 0; n <= max_length; ++n) {
    b.start[n] = static_cast<std::uint8_t>(next);
    for (std::size_t i = 0; i < table.size(); ++i)
      if (table[i].name.size() == n) b.index[next++] = static_cast<std::uint8_t>(i);
  }
  // Closes the last bucket, so that reading start[n + 1] also works for n = 30.
  b.start[max_length + 1] = static_cast<std::uint8_t>(next);
  return b;
}

constexpr Buckets buckets = make_buckets();

constexpr bool table_is_sound() {
  if (table.size() != 33) return false;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].name.size() < min_length || table[i].name.size() > max_length) return false;
    // Strict order also rules out duplicate names.
    if (i > 0 && !(table[i - 1].name < table[i].name)) return false;
  }
  return buckets.start[max_length + 1] == table.size();
}
static_assert(table_is_sound(), "the command table must hold 33 sorted names of 10 to 30 bytes");

// A handler reports its failures on the channel; anything that escapes it still ends the
// call with an error rather than the process.
void run_guarded(const Command& command, const runtime::AppHandle& app, const util::Json& args,
                 runtime::ReplyChannel& reply) {
  try {
    command.handler(app, args, reply);
  } catch (...) {
    // The exception is still current only inside this handler, so its text must be made here.
    reply.fail(runtime::failure_text(command.name, std::current_exception()));
  }
}

}  // namespace

std::span<const Command> commands() { return table; }

// Returns a pointer into the static table, valid for the whole run, or null for an unknown name.
const Command* find(std::string_view name) noexcept {
  const std::size_t n = name.size();
  // Must come before the bucket lookup: a longer name would index past the end of start.
  if (n < min_length || n > max_length) return nullptr;
  for (std::size_t k = buckets.start[n]; k < buckets.start[n + 1]; ++k) {
    const Command& candidate = table[buckets.index[k]];
    // Lengths are already equal within a bucket, so comparing n bytes settles equality.
    if (std::memcmp(candidate.name.data(), name.data(), n) == 0) return &candidate;
  }
  return nullptr;
}

// True means the call was queued, not that it succeeded. On false the reply has not been moved
// from, so the caller can still answer on it.
bool dispatch(const runtime::AppHandle& app, std::string_view name, util::Json args, runtime::ReplyChannel& reply) {
  const Command* command = find(name);
  if (command == nullptr) return false;
  if (command->kind == Kind::Synchronous) {
    // Its file, keychain and database work must not hold the window: it runs off the main
    // thread, but one at a time and in the order of the calls, as it would inline.
    app.tasks().post_serial([command, app, args = std::move(args), reply = std::move(reply)]() mutable {
      run_guarded(*command, app, args, reply);
    });
    return true;
  }
  // The lambda owns the arguments and reply, and takes the name from the table entry, so the
  // caller's name may go away. It is mutable because the handler needs a non-const reply.
  app.tasks().post_warm([command, app, args = std::move(args), reply = std::move(reply)]() mutable {
    run_guarded(*command, app, args, reply);
  });
  return true;
}

}  // namespace app::dispatcher
