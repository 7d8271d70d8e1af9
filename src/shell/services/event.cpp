/*
 * Keeps the page's listeners and turns an event into one message that names the handlers to run.
 * Page calls come in through the operation methods, which check the arguments and pass them to
 * listen, unlisten, emit and emit_to. Events raised in the program enter through PageEventSink,
 * which carries them to the main thread before it touches the service. Events that come before the
 * page listens can be held, and listen releases them.
 */
#include "shell/services/event.hpp"

#include <glib.h>

#include <algorithm>

#include "shell/services/operations.hpp"
#include "util/args.hpp"

namespace shell::services {

EventService::EventService(std::string label) : label_(std::move(label)) {}

std::int64_t EventService::listen(std::string event, std::int64_t handler) {
  auto id = next_id_++;
  // The name is copied, not moved, because the search for held events below still reads it. The
  // listener has to be in the list first, or emit would find no handler for the held event.
  listeners_.push_back({id, event, handler});
  // The page registers its handler before it asks to listen, so what is held reaches it
  // although this call has not answered yet.
  auto held = std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return h.first == event; });
  // The entry is erased only when emit handed it over; with no deliver function set it stays held
  // for a later listen.
  if (held != held_.end() && emit(held->first, held->second)) held_.erase(held);
  return id;
}

void EventService::send_when_listened(std::string event, util::Json payload) {
  held_.emplace_back(std::move(event), std::move(payload));
}

bool EventService::unlisten(std::string_view event, std::int64_t id) {
  // Id and event must both match, so a right id under another event name removes nothing.
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const Listener& l) { return l.id == id && l.event == event; });
  if (it == listeners_.end()) return false;
  listeners_.erase(it);
  return true;
}

bool EventService::emit(std::string_view event, const util::Json& payload, Delivered delivered) {
  // Handlers are gathered in the order they were registered and travel in one message: listeners 7
  // and 9 of "x" give handlers [7, 9]. True means the message was handed over, not that the page
  // has run it.
  util::Json handlers = util::Json::array();
  for (const auto& l : listeners_)
    if (l.event == event) handlers.push_back(l.handler);
  if (handlers.empty() || !deliver_) return false;
  deliver_(util::Json{{"event", event}, {"handlers", std::move(handlers)}, {"payload", payload}}, std::move(delivered));
  return true;
}

bool EventService::emit_to(std::string_view target, std::string_view event, const util::Json& payload) {
  if (target != label_) return false;
  return emit(event, payload);
}

// The id counter is not reset, so an id kept from the old page cannot match a listener of the new
// one. Held events stay as well.
void EventService::forget_listeners() { listeners_.clear(); }

namespace {

// The event name of a call to `key`.
std::expected<std::string, std::string> event_of(const util::Json& args, const char* key) {
  util::args::Reader r(args, key);
  auto event = r.required<std::string>("event");
  if (!r.ok()) return std::unexpected(r.error());
  return event;
}

// An absent payload is sent as null. Callers read the event name first, which has already shown
// that args is an object.
util::Json payload_of(const util::Json& args) {
  auto it = args.find("payload");
  return it == args.end() ? util::Json() : *it;
}

constexpr OperationTable<runtime::Reply (EventService::*)(const util::Json&), 4> operations{{
    {"emit", &EventService::emit_operation},
    {"emit_to", &EventService::emit_to_operation},
    {"listen", &EventService::listen_operation},
    {"unlisten", &EventService::unlisten_operation},
}};
static_assert(sorted_table(operations));

}  // namespace

runtime::Reply EventService::listen_operation(const util::Json& args) {
  auto event = event_of(args, "event.listen");
  if (!event) return std::unexpected(event.error());
  util::args::Reader r(args, "event.listen");
  auto handler = r.required<std::int64_t>("handler");
  if (!r.ok()) return std::unexpected(r.error());
  return listen(std::move(*event), handler);
}

runtime::Reply EventService::unlisten_operation(const util::Json& args) {
  auto event = event_of(args, "event.unlisten");
  if (!event) return std::unexpected(event.error());
  util::args::Reader r(args, "event.unlisten");
  auto id = r.required<std::int64_t>("eventId");
  if (!r.ok()) return std::unexpected(r.error());
  unlisten(*event, id);  // removing a listener that is gone already is no error
  return util::Json(nullptr);
}

runtime::Reply EventService::emit_operation(const util::Json& args) {
  auto event = event_of(args, "event.emit");
  if (!event) return std::unexpected(event.error());
  // The page gets null whether or not anyone listens; the result of emit is dropped.
  emit(*event, payload_of(args));
  return util::Json(nullptr);
}

runtime::Reply EventService::emit_to_operation(const util::Json& args) {
  util::args::Reader r(args, "event.emit_to");
  auto target = r.required<std::string>("target");
  if (!r.ok()) return std::unexpected(r.error());
  auto event = event_of(args, "event.emit_to");
  if (!event) return std::unexpected(event.error());
  emit_to(target, *event, payload_of(args));
  return util::Json(nullptr);
}

void EventService::register_operations(ServiceRegistry& registry) {
  // Unlike the services that expect to be registered already, this one adds its own name first,
  // since the operations need a service to attach to.
  registry.add_service(event_service);
  serve_operations(registry, event_service, *this, operations);
}

namespace {

// One event on its way to the main thread. It owns copies of name and payload, because the
// sender's may be gone when it runs, and holds the service weakly so a queued event does not keep
// it alive.
struct PendingEvent {
  std::weak_ptr<EventService> events;
  std::string name;
  util::Json payload;
};

gboolean deliver_pending(gpointer data) {
  auto* pending = static_cast<PendingEvent*>(data);
  // The service may have gone while the event was queued; it is then dropped.
  if (auto events = pending->events.lock()) events->emit(pending->name, pending->payload);
  return G_SOURCE_REMOVE;
}

// GLib calls this once the source is done, also when it ran at once, so deliver_pending must not
// delete the record itself.
void free_pending(gpointer data) { delete static_cast<PendingEvent*>(data); }

}  // namespace

bool PageEventSink::emit(std::string_view event, const util::Json& payload) {
  // Only an early answer for the sender; the check that counts is the lock on the main thread.
  if (events_.expired()) return false;
  auto* pending = new PendingEvent{events_, std::string(event), payload};
  // Runs at once when called on the main thread while it owns the loop, else queued there.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_pending, pending, free_pending);
  return true;
}

}  // namespace shell::services
