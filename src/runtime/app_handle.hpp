// The application handle that every command receives: the application's folders, its
// run-time settings (read once at start-up), events to the front-end, the task pool and the managed states (one value per type, for the life
// of the process). Copies share one application.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "platform/settings.hpp"
#include "runtime/events.hpp"
#include "runtime/tasks.hpp"

namespace runtime {

class AppHandle {
 public:
  // Where the application's folders are: by default the platform's folders for the
  // identifier; tests give fixed folders.
  struct Folders {
    std::optional<std::filesystem::path> cache;
    std::optional<std::filesystem::path> data;
  };

  AppHandle(std::string identifier, std::shared_ptr<EventSink> events, std::shared_ptr<TaskPool> tasks,
            Folders folders = {}, platform::Settings settings = platform::settings());

  const std::string& identifier() const { return shared_->identifier; }
  const platform::Settings& settings() const { return shared_->settings; }

  std::expected<std::filesystem::path, std::string> app_cache_dir() const;
  std::expected<std::filesystem::path, std::string> app_data_dir() const;

  // Sends an event to every listener; false when it could not be sent.
  bool emit(std::string_view event, const Json& payload) const;

  TaskPool& tasks() const { return *shared_->tasks; }

  // Registers the managed state of type T; one value per type.
  template <class T>
  void manage(std::shared_ptr<T> state) const {
    std::lock_guard lock(shared_->mutex);
    shared_->states[std::type_index(typeid(T))] = std::move(state);
  }

  // The managed state of type T. A missing state is a broken start-up: it throws.
  template <class T>
  T& state() const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->states.find(std::type_index(typeid(T)));
    if (it == shared_->states.end()) throw std::logic_error("managed state is not registered");
    return *static_cast<T*>(it->second.get());
  }

  // Replaces the event sink (the shell installs its own once the window exists).
  void set_event_sink(std::shared_ptr<EventSink> events) const;

 private:
  struct Shared {
    std::string identifier;
    std::shared_ptr<TaskPool> tasks;
    Folders folders;
    platform::Settings settings;
    mutable std::mutex mutex;
    std::shared_ptr<EventSink> events;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace runtime
