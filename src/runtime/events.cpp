/*
 * Stores events in one vector under a mutex; readers get copies, so they can examine them while
 * other threads go on emitting.
 */
#include "runtime/events.hpp"

namespace runtime {

bool RecordingSink::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), payload});
  return true;
}

std::vector<RecordedEvent> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Matches the exact name and keeps the sending order; an unknown name gives an empty list.
std::vector<Json> RecordingSink::payloads(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& e : events_)
    if (e.name == event) out.push_back(e.payload);
  return out;
}

void RecordingSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace runtime
