#include "shell/services/process.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "shell/router.hpp"
#include "shell/services/basic.hpp"
#include "util/args.hpp"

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
    std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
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

runtime::Reply ProcessService::run(std::string_view operation, const util::Json& args) {
  const std::string key = operation_key(process_service, operation);
  util::args::Reader r(args, key);
  if (operation == "exit") {
    const auto code = r.optional<std::int64_t>("code").value_or(0);
    if (!r.ok()) return std::unexpected(r.error());
    if (code < std::numeric_limits<int>::min() || code > std::numeric_limits<int>::max())
      return std::unexpected("invalid exit code " + std::to_string(code));
    end({ProcessEnd::Kind::exit, static_cast<int>(code), {}, {}});
    return util::Json(nullptr);
  }
  if (operation == "restart") {
    auto arguments = own_arguments();
    if (arguments.empty()) return std::unexpected(std::string("the program's arguments cannot be read"));
    end({ProcessEnd::Kind::restart, 0, "/proc/self/exe", std::move(arguments)});
    return util::Json(nullptr);
  }
  return std::unexpected(not_found(key));
}

void ProcessService::register_operations(ServiceRegistry& registry) {
  add_immediate_operations(registry, process_service, {"exit", "restart"},
                           [this](std::string_view operation, const util::Json& args) { return run(operation, args); });
}

}  // namespace shell::services
