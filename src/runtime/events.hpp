// Events to the front-end. The shell provides the sink that reaches the web view; tests and
// window-less runs use RecordingSink, which keeps every event in the order it was sent.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace runtime {

using util::Json;

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends the event to every listener. False when it could not be sent; callers go on.
  virtual bool emit(std::string_view event, const Json& payload) = 0;
};

struct RecordedEvent {
  std::string name;
  Json payload;
};

class RecordingSink final : public EventSink {
 public:
  bool emit(std::string_view event, const Json& payload) override;
  std::vector<RecordedEvent> events() const;
  // Events of one name, payloads only.
  std::vector<Json> payloads(std::string_view event) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace runtime
