// The event service: the page's listeners and the events sent to them. Page calls reach it
// as the operations "event.listen", "event.unlisten", "event.emit" and "event.emit_to"; the
// program's own events (subsystems 1 to 3, from any thread) reach it through PageEventSink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/events.hpp"
#include "shell/registry.hpp"

namespace shell::services {

inline constexpr std::string_view event_service = "event";

class EventService {
 public:
  // Called once an event has reached the page (its listeners have run), when the page
  // confirms it; never when the page is gone first.
  using Delivered = std::function<void()>;
  // Hands one event to the page: {"event": name, "handlers": [the page's handler ids],
  // "payload": value}, and calls `delivered` (when given) once the page has it. Called on
  // the main thread only.
  using Deliver = std::function<void(const util::Json& message, Delivered delivered)>;

  // `label`: the label of the one web view, the target that emit_to reaches.
  explicit EventService(std::string label);

  void set_deliver(Deliver deliver) { deliver_ = std::move(deliver); }

  // Registers a listener of `event` for the page's handler `handler`; the listener's id.
  std::int64_t listen(std::string event, std::int64_t handler);
  // Removes the listener; false when the page has no listener of that id and event.
  bool unlisten(std::string_view event, std::int64_t id);
  // Sends the event to every listener of it; false when none listens (and `delivered` is
  // then never called).
  bool emit(std::string_view event, const util::Json& payload, Delivered delivered = nullptr);
  // Sends the event to the listeners of the web view `target`: nothing for another label.
  bool emit_to(std::string_view target, std::string_view event, const util::Json& payload);
  // A new document was committed: the old page's listeners are gone.
  void forget_listeners();
  // Holds the event until the page first listens for it, and sends it then, once: for what
  // is known before any page can listen (the links the program was started with).
  void send_when_listened(std::string event, util::Json payload);

  std::size_t listener_count() const { return listeners_.size(); }

  // The page's operations: listen {event, handler} -> listener id; unlisten {event, eventId},
  // emit {event, payload}, emit_to {target, event, payload} -> null.
  runtime::Reply listen_operation(const util::Json& args);
  runtime::Reply unlisten_operation(const util::Json& args);
  runtime::Reply emit_operation(const util::Json& args);
  runtime::Reply emit_to_operation(const util::Json& args);

  // Adds the four operations to the registry's "event" service (which it registers).
  void register_operations(ServiceRegistry& registry);

 private:
  struct Listener {
    std::int64_t id;
    std::string event;
    std::int64_t handler;
  };
  std::string label_;
  Deliver deliver_;
  std::int64_t next_id_ = 1;
  std::vector<Listener> listeners_;
  std::vector<std::pair<std::string, util::Json>> held_;
};

// The program's event sink once the window exists: an event sent from any thread is passed
// to the main loop and there sent to every listener of the page.
class PageEventSink final : public runtime::EventSink {
 public:
  explicit PageEventSink(std::weak_ptr<EventService> events) : events_(std::move(events)) {}
  // False once the shell is gone; whether a listener exists is not known here.
  bool emit(std::string_view event, const util::Json& payload) override;

 private:
  std::weak_ptr<EventService> events_;
};

}  // namespace shell::services
