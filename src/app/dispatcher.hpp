// The command dispatcher: the one entry point of the program's own 33 commands.
#pragma once

#include <span>
#include <string_view>

#include "runtime/command.hpp"

namespace app::dispatcher {

enum class Kind { Task, Synchronous };

struct Command {
  std::string_view name;
  Kind kind;
  runtime::Handler handler;
};

// The command table, in byte order of the names.
std::span<const Command> commands();

// The command of that exact name (raw byte comparison among the names of its length),
// or null. Allocates nothing and hashes nothing.
const Command* find(std::string_view name) noexcept;

// Hands the call to its command: a task command is posted to the task pool and the call
// counts as handled at once; a synchronous one goes to the pool's serial queue, so that such
// commands run one at a time in the order of their calls, never on the caller's thread. True when
// the name is a command of the program; then `reply` has been taken over. False leaves
// `reply` untouched, for the caller's "Command {} not found".
bool dispatch(const runtime::AppHandle& app, std::string_view name, util::Json args, runtime::ReplyChannel& reply);

}  // namespace app::dispatcher
