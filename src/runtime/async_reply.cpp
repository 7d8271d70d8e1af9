/*
 * Starts a coroutine on the pool and turns its end, by result or by exception, into a single Reply
 * for the callback.
 */
#include "runtime/async_reply.hpp"

#include <asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <string>

namespace runtime {

void reply_later(TaskPool& pool, std::string_view command, asio::awaitable<Reply> work,
                 std::function<void(Reply)> done) {
  // The command's name is copied because the view may be gone when the coroutine ends.
  asio::co_spawn(pool.executor(), std::move(work),
                 [name = std::string(command), done = std::move(done)](std::exception_ptr escaped, Reply reply) {
                   if (escaped) reply = std::unexpected(failure_text(name, escaped));
                   done(std::move(reply));
                 });
}

void reply_later(TaskPool& pool, std::string_view command, asio::awaitable<Reply> work, ReplyChannel& reply) {
  // std::function needs a copyable callable and the channel can only be moved, hence the shared
  // pointer. The caller's channel is empty afterwards; if the work is dropped unfinished, the last
  // owner's destructor rejects the call.
  auto channel = std::make_shared<ReplyChannel>(std::move(reply));
  reply_later(pool, command, std::move(work), [channel](Reply outcome) { channel->send(std::move(outcome)); });
}

}  // namespace runtime
