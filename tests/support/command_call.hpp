// Runs a command handler the way the dispatcher's task does, and waits for its one reply.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "runtime/command.hpp"

namespace testsupport {

inline std::future<runtime::Reply> start_command(runtime::Handler handler, const runtime::AppHandle& app,
                                                 const util::Json& args) {
  auto promise = std::make_shared<std::promise<runtime::Reply>>();
  auto future = promise->get_future();
  runtime::ReplyChannel reply([promise](runtime::Reply r) { promise->set_value(std::move(r)); });
  handler(app, args, reply);
  return future;
}

// Runs a command handler as the dispatcher runs a task command: as a job on the application's
// task pool. The reply may come after the handler returns.
inline std::future<runtime::Reply> post_command(runtime::Handler handler, const runtime::AppHandle& app,
                                                const util::Json& args) {
  auto promise = std::make_shared<std::promise<runtime::Reply>>();
  auto future = promise->get_future();
  app.tasks().post([handler, app, args, promise] {
    runtime::ReplyChannel reply([promise](runtime::Reply r) { promise->set_value(std::move(r)); });
    handler(app, args, reply);
  });
  return future;
}

inline runtime::Reply wait_reply(std::future<runtime::Reply>& future, std::chrono::seconds timeout) {
  if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("no reply");
  return future.get();
}

inline runtime::Reply call_command(runtime::Handler handler, const runtime::AppHandle& app, const util::Json& args,
                                   std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto future = start_command(handler, app, args);
  return wait_reply(future, timeout);
}

}  // namespace testsupport
