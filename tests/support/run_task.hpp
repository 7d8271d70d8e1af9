// Runs a coroutine of the Graph request chain to its end on the calling thread, the way a
// test calls a plain function: its timers run on a private I/O context.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace testsupport {

template <class T>
T run_task(asio::awaitable<T> task) {
  asio::io_context context;
  auto result = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  return result.get();
}

}  // namespace testsupport
