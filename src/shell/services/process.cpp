#include "shell/services/process.hpp"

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

gboolean end_now(gpointer data) {
  const auto* how = static_cast<const ProcessEnd*>(data);
  std::fflush(stdout);
  std::fflush(stderr);
  if (how->kind == ProcessEnd::Kind::restart) {
    std::vector<char*> argv;
    for (const auto& argument : how->arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(how->program.c_str(), argv.data());
    // The program could not be run again: this process cannot go on as if nothing happened.
    std::fprintf(stderr, "restart failed: %s\n", util::os_error_text(errno).c_str());
    std::_Exit(101);
  }
  std::_Exit(how->code);
}

void free_end(gpointer data) { delete static_cast<ProcessEnd*>(data); }

}  // namespace

void ProcessService::end(ProcessEnd how) {
  if (hook_) return hook_(how);
  // After the reply has gone out, from the main loop.
  g_idle_add_full(G_PRIORITY_LOW, end_now, new ProcessEnd(std::move(how)), free_end);
}

runtime::Reply ProcessService::exit(const util::Json& args) {
  util::args::Reader r(args, "process.exit");
  const auto code = r.optional<std::int64_t>("code").value_or(0);
  if (!r.ok()) return std::unexpected(r.error());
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
