/*
 * Delivers at most one reply per channel, with callback_ serving both as the destination and as
 * the sign that the reply is still owed.
 */
#include "runtime/reply.hpp"

namespace runtime {

std::string failure_text(std::string_view command, std::exception_ptr escaped) {
  std::string text = "command " + std::string(command) + " failed";
  try {
    // The pointer must not be null: rethrowing a null exception_ptr is undefined.
    std::rethrow_exception(escaped);
  } catch (const std::exception& ex) {
    text += std::string(": ") + ex.what();
  } catch (...) {
  }
  return text;
}

ReplyChannel& ReplyChannel::operator=(ReplyChannel&& other) noexcept {
  if (this != &other) {
    // Answers the call this channel still owes before taking over the other's. The operator is
    // noexcept, so a callback that throws here ends the process.
    if (callback_) send(std::unexpected(std::string("command ended without a reply")));
    callback_ = std::exchange(other.callback_, nullptr);
  }
  return *this;
}

ReplyChannel::~ReplyChannel() {
  if (callback_) send(std::unexpected(std::string("command ended without a reply")));
}

void ReplyChannel::send(Reply reply) {
  if (!callback_) return;
  // Emptied before the call, so a callback that sends again finds nothing left to do.
  auto callback = std::exchange(callback_, nullptr);
  callback(std::move(reply));
}

}  // namespace runtime
