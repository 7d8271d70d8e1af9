/*
 * Carries commands to a page and brings its outcomes and events back, over plain HTTP handlers.
 * invoke() stores a promise in waiting_ and a command in commands_; "/next" hands out the front
 * command, and "/reply" finds the promise by id and fulfils it. "/event" appends to events_, which
 * the caller reads by a running number that survives forget_before(). The handlers run on the
 * server's threads and share this state with the callers, so mutex_ guards it, and changed_ wakes
 * a held "/next" as well as the waits for readiness and events.
 */
#include "bridge.hpp"

#include <fstream>
#include <sstream>

#include "loopback_server.hpp"

namespace soak {

using namespace std::chrono_literals;

Bridge::Bridge(int port, std::string page) {
  server_.Get("/", [page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
  server_.Post("/ready", [this](const httplib::Request& req, httplib::Response& res) {
    const auto body = util::Json::parse(req.body, nullptr, false);
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
      last_seq_ = -1;  // a page loaded again numbers its events from 0
      if (body.is_object() && body.contains("failure")) ready_failure_ = body["failure"].dump();
    }
    changed_.notify_all();
    res.set_content("{}", "application/json");
  });
  // Held until there is a command after the page's last one (at most 20 s; the page then asks
  // again). A command stays queued until a later ask names it: an answer lost on its way to the
  // page (its connection cut while held) is given again rather than lost.
  server_.Get("/next", [this](const httplib::Request& req, httplib::Response& res) {
    const std::int64_t after = req.has_param("after") ? std::atoll(req.get_param_value("after").c_str()) : 0;
    std::unique_lock lock(mutex_);
    // The ask acknowledges what came before it: with 3 and 4 queued, after=3 drops 3, sets taken_
    // to 3 and leaves 4 to be given.
    while (!commands_.empty() && commands_.front().id <= after) {
      taken_ = std::max(taken_, commands_.front().id);
      commands_.pop_front();
    }
    // The wait releases the mutex, so invoke() can queue a command while the request is held.
    changed_.wait_for(lock, 20s, [this] { return stopping_ || !commands_.empty(); });
    if (commands_.empty()) return res.set_content("{}", "application/json");
    auto& command = commands_.front();
    // The count before the increment is tested: the first delivery sees 0 and adds nothing, each
    // later one adds 1.
    if (command.given++ > 0) ++given_again_;
    res.set_content(command.json.dump(), "application/json");
  });
  server_.Post("/reply", [this](const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, a body that does not parse becomes a discarded value, which is no
    // object and so ends in the 400 below.
    const auto body = util::Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("id") || !body["id"].is_number_integer()) {
      res.status = 400;
      return;
    }
    Reply reply;
    reply.at = std::chrono::steady_clock::now();
    reply.ok = body.value("ok", false);
    if (body.contains("value")) reply.value = body["value"];
    if (body.contains("error")) reply.error = body["error"].is_string() ? body["error"].get<std::string>() : body["error"].dump();
    {
      std::lock_guard lock(mutex_);
      auto it = waiting_.find(body["id"].get<std::int64_t>());
      // The promise is erased once fulfilled, because a second set_value would throw. A reply
      // repeated for the same id finds nothing here and is still answered normally.
      if (it != waiting_.end()) {
        it->second.set_value(std::move(reply));
        waiting_.erase(it);
      }
    }
    res.set_content("{}", "application/json");
  });
  server_.Post("/event", [this](const httplib::Request& req, httplib::Response& res) {
    const auto body = util::Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("events") || !body["events"].is_array()) {
      res.status = 400;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      // A batch whose answer was lost comes again: its events are kept once.
      for (const auto& e : body["events"]) {
        const std::int64_t seq = e.value("seq", std::int64_t{-1});
        // With last_seq_ at 4, a batch of 3, 4, 5 keeps just 5. An event without a number counts
        // as -1 and is kept each time it comes.
        if (seq >= 0 && seq <= last_seq_) continue;
        last_seq_ = std::max(last_seq_, seq);
        events_.push_back(Event{e.value("name", ""), e.contains("payload") ? e["payload"] : util::Json(), now});
      }
    }
    changed_.notify_all();
    res.set_content("{}", "application/json");
  });
  // Port 3001 is the development location; a test that just ended may still hold it a moment.
  for (int attempt = 0; attempt < 50 && !listening_; ++attempt) {
    // A result of 0 means the port was not taken. The 50 tries, 100 ms apart, give it about 5 s;
    // after that listening() stays false and the caller has to check it.
    listening_ = testsupport::serve_on_loopback(server_, thread_, port) != 0;
    if (!listening_) std::this_thread::sleep_for(100ms);
  }
}

Bridge::~Bridge() {
  {
    std::lock_guard lock(mutex_);
    // Set and announced before the server stops: a held "/next" would otherwise keep its thread
    // until its 20 s are over, and the join would wait for it.
    stopping_ = true;
  }
  changed_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> Bridge::wait_ready(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return ready_; })) return "the page did not start";
  if (!ready_failure_.empty()) return "the page failed: " + ready_failure_;
  return std::nullopt;
}

std::future<Reply> Bridge::invoke(const std::string& key, util::Json args, std::int64_t* id_out) {
  std::future<Reply> future;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t id = next_id_++;
    if (id_out != nullptr) *id_out = id;
    // The promise is in place before the command can be seen, under one lock, so a reply cannot
    // come ahead of it.
    future = waiting_[id].get_future();
    commands_.push_back(Command{id, util::Json{{"id", id}, {"key", key}, {"args", std::move(args)}}});
  }
  changed_.notify_all();
  return future;
}

bool Bridge::taken(std::int64_t id) {
  std::lock_guard lock(mutex_);
  // Ids are given in rising order and leave from the front of the queue, so the highest one taken
  // answers for those below it. It moves at the page's next ask, not when the command is sent.
  return id <= taken_;
}

std::uint64_t Bridge::given_again() {
  std::lock_guard lock(mutex_);
  return given_again_;
}

std::size_t Bridge::event_count() {
  std::lock_guard lock(mutex_);
  return first_kept_ + events_.size();
}

std::vector<Event> Bridge::events_from(std::size_t index) {
  std::lock_guard lock(mutex_);
  // With first_kept_ at 100, index 103 starts at offset 3; an index already forgotten starts at
  // the oldest event kept.
  const std::size_t at = index > first_kept_ ? index - first_kept_ : 0;
  return at >= events_.size() ? std::vector<Event>{} : std::vector<Event>(events_.begin() + long(at), events_.end());
}

bool Bridge::wait_events(std::size_t index, const std::function<bool(const std::vector<Event>&)>& done,
                         std::chrono::milliseconds timeout) {
  // A fixed deadline: wakeups for other changes, such as a queued command, do not lengthen the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // `done` gets a copy and runs with the mutex free, so it may call this object's own methods.
    if (done(events_from(index))) return true;
    std::unique_lock lock(mutex_);
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      // One last look, for events that came just as the time ran out.
      return done(events_from(index));
    }
  }
}

void Bridge::forget_before(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (index <= first_kept_) return;
  // Capped at what is held: with 5 events from 100 on, index 110 drops 5 and first_kept_ becomes
  // 105, so the next event received still gets number 105.
  const std::size_t n = std::min(index - first_kept_, events_.size());
  events_.erase(events_.begin(), events_.begin() + long(n));
  first_kept_ += n;
}

}  // namespace soak
