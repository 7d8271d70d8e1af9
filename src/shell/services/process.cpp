#include "shell/services/process.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "shell/services/operations.hpp"
#include "util/args.hpp"
#include "util/os_error.hpp"

namespace shell::services {

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // Each argument is closed by a NUL: "app\0-v\0" gives "app" from 0 to 3, then "-v" from 4 to 6,
  // and start 7 equals the size. Empty arguments are kept; an unreadable file yields an empty
  // list.
  while (start < all.size()) {
    auto stop = all.find('\0', start);
    if (stop == std::string::npos) stop = all.size();
    arguments.push_back(all.substr(start, stop - start));
    start = stop + 1;
  }
  return arguments;
}

std::string own_program() {
  constexpr const char* self = "/proc/self/exe";
  struct stat running {};
  if (::stat(self, &running) != 0 || running.st_nlink > 0) return self;
  // The running file was unlinked: the link reads "<path> (deleted)".
  char buffer[4096];
  const ssize_t n = ::readlink(self, buffer, sizeof buffer - 1);
  if (n <= 0) return self;
  std::string path(buffer, static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  struct stat now {};
  if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return self;
  return path;
}

namespace {

// How long an ending waits for the session bus to write out what is queued on it (the answer
// to the later launch whose link asked for the restart, say) before it ends anyway.
constexpr guint kBusFlushLimitMs = 1000;

[[noreturn]] void end_now(const ProcessEnd& how) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (how.kind == ProcessEnd::Kind::restart) {
    std::vector<char*> argv;
    for (const auto& argument : how.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(how.program.c_str(), argv.data());
    // The program could not be run again: this process cannot go on as if nothing happened.
    std::fprintf(stderr, "restart failed: %s\n", util::os_error_text(errno).c_str());
    std::_Exit(101);
  }
  std::_Exit(how.code);
}

void on_bus_flushed(GObject*, GAsyncResult*, gpointer data) { end_now(*static_cast<const ProcessEnd*>(data)); }

gboolean on_flush_limit(gpointer data) { end_now(*static_cast<const ProcessEnd*>(data)); }

// The ending itself, from the main loop once the call's reply has gone to the page. The
// process's end frees `data`.
gboolean begin_end(gpointer data) {
  GApplication* application = g_application_get_default();
  GDBusConnection* bus = application != nullptr ? g_application_get_dbus_connection(application) : nullptr;
  if (bus == nullptr) end_now(*static_cast<const ProcessEnd*>(data));
  g_dbus_connection_flush(bus, nullptr, on_bus_flushed, data);
  g_timeout_add(kBusFlushLimitMs, on_flush_limit, data);
  return G_SOURCE_REMOVE;
}

}  // namespace

void ProcessService::end(ProcessEnd how) {
  if (hook_) return hook_(how);
  g_idle_add_full(G_PRIORITY_LOW, begin_end, new ProcessEnd(std::move(how)), nullptr);
}

runtime::Reply ProcessService::exit(const util::Json& args) {
  util::args::Reader r(args, "process.exit");
  const auto code = r.optional<std::int64_t>("code").value_or(0);
  if (!r.ok()) return std::unexpected(r.error());
  // Checked before the cast to int: 2147483648 is refused instead of turning into another status.
  if (code < std::numeric_limits<int>::min() || code > std::numeric_limits<int>::max())
    return std::unexpected("invalid exit code " + std::to_string(code));
  end({ProcessEnd::Kind::exit, static_cast<int>(code), {}, {}});
  return util::Json(nullptr);
}

runtime::Reply ProcessService::restart(const util::Json&) {
  auto arguments = own_arguments();
  if (arguments.empty()) return std::unexpected(std::string("the program's arguments cannot be read"));
  end({ProcessEnd::Kind::restart, 0, own_program(), std::move(arguments)});
  return util::Json(nullptr);
}

namespace {

constexpr OperationTable<runtime::Reply (ProcessService::*)(const util::Json&), 2> operations{{
    {"exit", &ProcessService::exit},
    {"restart", &ProcessService::restart},
}};
static_assert(sorted_table(operations));

}  // namespace

runtime::Reply ProcessService::run(std::string_view operation, const util::Json& args) {
  return run_operation(*this, operations, process_service, operation, args);
}

void ProcessService::register_operations(ServiceRegistry& registry) {
  serve_operations(registry, process_service, *this, operations);
}

}  // namespace shell::services
