// Commands whose work is a coroutine: the handler starts it on the task pool and returns; the
// reply is sent when the coroutine ends. While the coroutine waits on a timer it holds no
// worker.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <string_view>

#include "runtime/reply.hpp"
#include "runtime/tasks.hpp"

namespace runtime {

// Runs `work` on the pool; `done` receives its result, or, when an exception escapes it,
// "command <command> failed: <what>" as for a handler that throws.
void reply_later(TaskPool& pool, std::string_view command, asio::awaitable<Reply> work,
                 std::function<void(Reply)> done);

// The same, answering on `reply` (the channel moves into the work).
void reply_later(TaskPool& pool, std::string_view command, asio::awaitable<Reply> work, ReplyChannel& reply);

}  // namespace runtime
