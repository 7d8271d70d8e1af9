#include "runtime/reply.hpp"

namespace runtime {

ReplyChannel& ReplyChannel::operator=(ReplyChannel&& other) noexcept {
  if (this != &other) {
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
  auto callback = std::exchange(callback_, nullptr);
  callback(std::move(reply));
}

}  // namespace runtime
