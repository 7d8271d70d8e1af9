// Process control for the page. Both operations reply null first; the process then ends
// from the main loop, after standard output and standard error are flushed.
//
//   exit {code (0)} -> null; the process exits with that status
//   restart {}      -> null; the program is started again in place of this process, with
//                      the arguments this process was started with. When the program's file
//                      was replaced since it started (an update installed it anew), the file
//                      now at its path is the one started.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/reply.hpp"
#include "shell/registry.hpp"

namespace shell::services {

inline constexpr std::string_view process_service = "process";

// How the process is to end: with a status, or by running the program again.
struct ProcessEnd {
  enum class Kind { exit, restart } kind = Kind::exit;
  int code = 0;                      // exit
  std::string program;               // restart: the program run in place of this process
  std::vector<std::string> arguments;  // restart: its arguments, program name first
};

// The arguments this process was started with, program name first (/proc/self/cmdline).
std::vector<std::string> own_arguments();

// The program to start again: "/proc/self/exe" while the running file is still in place, else
// the path it was started from, where its replacement now lies.
std::string own_program();

class ProcessService {
 public:
  // Takes the end over in place of the process (tests): called at once, nothing is ended.
  using Hook = std::function<void(const ProcessEnd&)>;
  void set_test_hook(Hook hook) { hook_ = std::move(hook); }

  // The operation of that name ("Command process.<name> not found" for any other).
  runtime::Reply run(std::string_view operation, const util::Json& args);

  runtime::Reply exit(const util::Json& args);
  runtime::Reply restart(const util::Json& args);

  // Gives the registry's "process" service (registered already) its operations.
  void register_operations(ServiceRegistry& registry);

 private:
  void end(ProcessEnd how);
  Hook hook_;
};

}  // namespace shell::services
