/*
 * Implements the handle on top of one Shared block, which the constructor fills and copies of the
 * handle point to. That is why const methods can replace the event sink for all of them. The mutex
 * guards the sink because it may be swapped while other threads emit.
 */
#include "runtime/app_handle.hpp"

#include "platform/folders.hpp"

namespace runtime {

AppHandle::AppHandle(std::string identifier, std::shared_ptr<EventSink> events, std::shared_ptr<TaskPool> tasks,
                     Folders folders, platform::Settings settings)
    : shared_(std::make_shared<Shared>()) {
  shared_->settings = std::move(settings);
  shared_->identifier = std::move(identifier);
  shared_->tasks = std::move(tasks);
  shared_->folders = std::move(folders);
  shared_->events = std::move(events);
}

std::expected<std::filesystem::path, std::string> AppHandle::app_cache_dir() const {
  if (shared_->folders.cache) return *shared_->folders.cache;
  return platform::folders::app_cache(shared_->identifier);
}

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  if (shared_->folders.data) return *shared_->folders.data;
  return platform::folders::app_data(shared_->identifier);
}

// The sink is copied under the lock and called outside it, so it may use the handle itself and
// stays alive if it is replaced meanwhile. A missing sink and a throwing one both give false.
bool AppHandle::emit(std::string_view event, const Json& payload) const {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(shared_->mutex);
    sink = shared_->events;
  }
  if (!sink) return false;
  try {
    return sink->emit(event, payload);
  } catch (...) {
    return false;
  }
}

// If this was the last reference, the old sink is destroyed with the mutex held, so its destructor
// must not call emit.
void AppHandle::set_event_sink(std::shared_ptr<EventSink> events) const {
  std::lock_guard lock(shared_->mutex);
  shared_->events = std::move(events);
}

}  // namespace runtime
