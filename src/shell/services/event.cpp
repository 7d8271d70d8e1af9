#include "shell/services/event.hpp"

#include <glib.h>

#include <algorithm>

#include "util/args.hpp"

namespace shell::services {

EventService::EventService(std::string label) : label_(std::move(label)) {}

std::int64_t EventService::listen(std::string event, std::int64_t handler) {
  auto id = next_id_++;
  listeners_.push_back({id, event, handler});
  // The page registers its handler before it asks to listen, so what is held reaches it
  // although this call has not answered yet.
  auto held = std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return h.first == event; });
  if (held != held_.end() && emit(held->first, held->second)) held_.erase(held);
  return id;
}

void EventService::send_when_listened(std::string event, util::Json payload) {
  held_.emplace_back(std::move(event), std::move(payload));
}

bool EventService::unlisten(std::string_view event, std::int64_t id) {
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const Listener& l) { return l.id == id && l.event == event; });
  if (it == listeners_.end()) return false;
  listeners_.erase(it);
  return true;
}

bool EventService::emit(std::string_view event, const util::Json& payload) {
  util::Json handlers = util::Json::array();
  for (const auto& l : listeners_)
    if (l.event == event) handlers.push_back(l.handler);
  if (handlers.empty() || !deliver_) return false;
  deliver_(util::Json{{"event", event}, {"handlers", std::move(handlers)}, {"payload", payload}});
  return true;
}

bool EventService::emit_to(std::string_view target, std::string_view event, const util::Json& payload) {
  if (target != label_) return false;
  return emit(event, payload);
}

void EventService::forget_listeners() { listeners_.clear(); }

namespace {

// Reads the event name; false (and the call rejected) when it is missing or not a text.
bool read_event(util::args::Reader& r, std::string& event, runtime::ReplyChannel& reply) {
  event = r.required<std::string>("event");
  if (r.ok()) return true;
  reply.fail(r.error());
  return false;
}

}  // namespace

void EventService::register_operations(ServiceRegistry& registry) {
  registry.add_service(event_service);
  registry.add_operation(event_service, "listen", [this](const util::Json& args, runtime::ReplyChannel& reply) {
    util::args::Reader r(args, "event.listen");
    std::string event;
    if (!read_event(r, event, reply)) return;
    auto handler = r.required<std::int64_t>("handler");
    if (!r.ok()) return reply.fail(r.error());
    reply.ok(listen(std::move(event), handler));
  });
  registry.add_operation(event_service, "unlisten", [this](const util::Json& args, runtime::ReplyChannel& reply) {
    util::args::Reader r(args, "event.unlisten");
    std::string event;
    if (!read_event(r, event, reply)) return;
    auto id = r.required<std::int64_t>("eventId");
    if (!r.ok()) return reply.fail(r.error());
    unlisten(event, id);  // removing a listener that is gone already is no error
    reply.ok(nullptr);
  });
  registry.add_operation(event_service, "emit", [this](const util::Json& args, runtime::ReplyChannel& reply) {
    util::args::Reader r(args, "event.emit");
    std::string event;
    if (!read_event(r, event, reply)) return;
    auto it = args.find("payload");
    emit(event, it == args.end() ? util::Json() : *it);
    reply.ok(nullptr);
  });
  registry.add_operation(event_service, "emit_to", [this](const util::Json& args, runtime::ReplyChannel& reply) {
    util::args::Reader r(args, "event.emit_to");
    auto target = r.required<std::string>("target");
    if (!r.ok()) return reply.fail(r.error());
    std::string event;
    if (!read_event(r, event, reply)) return;
    auto it = args.find("payload");
    emit_to(target, event, it == args.end() ? util::Json() : *it);
    reply.ok(nullptr);
  });
}

namespace {

struct PendingEvent {
  std::weak_ptr<EventService> events;
  std::string name;
  util::Json payload;
};

gboolean deliver_pending(gpointer data) {
  auto* pending = static_cast<PendingEvent*>(data);
  if (auto events = pending->events.lock()) events->emit(pending->name, pending->payload);
  return G_SOURCE_REMOVE;
}

void free_pending(gpointer data) { delete static_cast<PendingEvent*>(data); }

}  // namespace

bool PageEventSink::emit(std::string_view event, const util::Json& payload) {
  if (events_.expired()) return false;
  auto* pending = new PendingEvent{events_, std::string(event), payload};
  // Runs at once when called on the main thread while it owns the loop, else queued there.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_pending, pending, free_pending);
  return true;
}

}  // namespace shell::services
