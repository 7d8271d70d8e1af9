// Start-up of the program.
#pragma once

#include <functional>

#include "config/app_config.hpp"

namespace app {

// The program's entry: starts the application and runs it until the user quits. Every
// start-up failure ends the process with status 101 and a message on standard error.
int run(int argc, char** argv);

// Runs `builder` once on a thread of its own with an 8 MiB stack and joins it. When the
// thread cannot be made, or the builder fails, one line goes to standard error and the
// process exits with status 101 at once.
config::AppContext build_context_on_thread(const std::function<config::AppContext()>& builder);

}  // namespace app
