// The reply channel of one command call: exactly one reply is sent on it.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace runtime {

using util::Json;
// A command's reply: its JSON result, or the error text the front-end's call is rejected with.
using Reply = std::expected<Json, std::string>;

// The error a call is answered with when an exception escapes its command:
// "command <command> failed: <what>", or without ": <what>" for something not a std::exception.
std::string failure_text(std::string_view command, std::exception_ptr escaped);

class ReplyChannel {
 public:
  using Callback = std::function<void(Reply)>;

  explicit ReplyChannel(Callback callback) : callback_(std::move(callback)) {}
  ReplyChannel(ReplyChannel&& other) noexcept : callback_(std::exchange(other.callback_, nullptr)) {}
  ReplyChannel& operator=(ReplyChannel&& other) noexcept;
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;
  // A channel dropped without a reply rejects the call, so the page never waits forever.
  ~ReplyChannel();

  void send(Reply reply);
  void ok(Json value) { send(std::move(value)); }
  void fail(std::string message) { send(std::unexpected(std::move(message))); }
  bool sent() const { return !callback_; }

 private:
  Callback callback_;
};

}  // namespace runtime
