// Round trip of a call through the program's bridge, beside a bare WebKitGTK window on the
// same display in the same run: os.platform (answered on the main thread) and
// email_list_accounts (a task command: the task pool, then back to the main thread) through
// the program, and a bare page whose script message handler answers the same call three
// ways: on the main thread; from a worker thread through g_main_context_invoke; and from a
// worker while the handler waits for it, blocked, up to 300 us, then answers inline, as the
// program's window does with a task's reply. The last is the least a call that must leave the
// main thread costs, with no work done on the worker. The two pages take turns, round by
// round, the first of them alternating; each turn times every call of its page (median.js).
// Under a private Xvfb.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "harness.hpp"
#include "pair.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using util::Json;

constexpr int kRounds = 9;

// One worker thread that answers each call through the main loop, as a task pool would.
class Worker {
 public:
  // The thread starts in this initialiser and enters loop() at once, so the members that loop()
  // reads must already be built by then.
  Worker() : thread_([this] { loop(); }) {}
  // Stops the thread once the queue has run dry: jobs posted before this point still run, because
  // loop() tests the queue and not the flag before it returns.
  ~Worker() {
    {
      // The flag changes under the mutex; set without it, the change could fall between the
      // worker's check and its sleep, the wake-up would be lost and join() would hang.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  // Queues a job for the worker and returns without waiting for it. Jobs run one at a time, in the
  // order they were posted.
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      // The wait ends on a stop or on a job, so an empty queue here means a stop.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs with the mutex released, so that post() does not block for as long as the job
      // takes.
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  // Must stay the last member: members are built in the order of declaration, and the thread uses
  // the mutex, the condition, the queue and the flag as soon as it exists.
  std::thread thread_;
};

struct Pending {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

constexpr char kAnswer[] = R"({"id":1,"ok":true,"value":"linux"})";

// The bridge's answer to os.platform, given to the page on the main thread.
gboolean answer(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  JSCValue* value = jsc_value_new_string(pending->context, kAnswer);
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
  return G_SOURCE_REMOVE;
}

// The worker's answer to one call that the handler waits for, as the program's window
// waits for a task's reply: the handler answers it when it comes within kInlineWait, and the
// main loop does otherwise.
struct Awaited {
  Pending pending;
  std::mutex mutex;
  std::condition_variable arrived;
  bool ready = false;         // under mutex
  bool handed_over = false;   // under mutex
};
constexpr auto kInlineWait = std::chrono::microseconds(300);

// "echo" answers at once; "echo_worker" (its data the worker) from the worker through the
// main loop; "echo_inline" (its data the worker, and the handler's wait) as described above.
enum class Way { main_thread, worker, inline_wait };
struct Handler {
  Way way;
  Worker* worker;
};

gboolean on_echo(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  const auto* handler = static_cast<const Handler*>(data);
  Pending pending{webkit_script_message_reply_ref(reply),
                  static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(message)))};
  g_free(jsc_value_to_string(message));  // read as the bridge reads a call
  switch (handler->way) {
    case Way::main_thread:
      answer(new Pending(pending));
      return TRUE;
    case Way::worker:
      handler->worker->post([p = new Pending(pending)] { g_main_context_invoke(nullptr, answer, p); });
      return TRUE;
    case Way::inline_wait: {
      auto awaited = std::make_shared<Awaited>();
      awaited->pending = pending;
      handler->worker->post([awaited] {
        std::unique_lock lock(awaited->mutex);
        if (!awaited->handed_over) {
          awaited->ready = true;
          lock.unlock();
          awaited->arrived.notify_one();
          return;
        }
        g_main_context_invoke(nullptr, answer, new Pending(awaited->pending));
      });
      std::unique_lock lock(awaited->mutex);
      if (!awaited->arrived.wait_for(lock, kInlineWait, [&] { return awaited->ready; })) {
        awaited->handed_over = true;
        return TRUE;
      }
      lock.unlock();
      answer(new Pending(pending));
      return TRUE;
    }
  }
  return TRUE;
}

// The turns of the two pages: in each round both pages run once, the program's first in even
// rounds. Each page asks for its turn ("/turn") and posts what it measured ("/result").
class Turns {
 public:
  enum Who { program, bare };

  // The round `who` is to run once it is its turn; nothing when the rounds are over or
  // failed. A turn that does not come within `limit` fails the rounds.
  std::optional<int> wait(Who who, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return over_locked() || at(step_) == who; })) {
      lock.unlock();
      fail("a page waited more than " + std::to_string(limit.count()) + " s for its turn");
      return std::nullopt;
    }
    if (over_locked()) return std::nullopt;
    return static_cast<int>(step_ / 2);
  }

  void finish(Who who, Json result) {
    {
      std::lock_guard lock(mutex_);
      if (over_locked() || at(step_) != who) {
        failure_ = "a page posted a result out of its turn";
      } else if (result.is_discarded() || !result.is_object()) {
        failure_ = "a page posted an unreadable result";
      } else if (result.contains("error")) {
        failure_ = std::string(who == program ? "the program's page" : "the bare page") + ": " +
                   result["error"].get<std::string>();
      } else {
        results_[who].push_back(std::move(result));
        ++step_;
      }
    }
    changed_.notify_all();
    g_main_context_wakeup(nullptr);
  }

  void fail(std::string why) {
    {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::move(why);
    }
    changed_.notify_all();
    g_main_context_wakeup(nullptr);
  }

  bool over() {
    std::lock_guard lock(mutex_);
    return over_locked();
  }
  std::optional<std::string> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  // The figures of one call of a page, round by round.
  std::vector<double> figures(Who who, const std::string& call) {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (const auto& r : results_[who]) out.push_back(r.value(call, 0.0));
    return out;
  }

 private:
  static Who at(std::size_t step) {
    const bool program_first = (step / 2) % 2 == 0;
    return (step % 2 == 0) == program_first ? program : bare;
  }
  bool over_locked() const { return failure_.has_value() || step_ >= 2 * kRounds; }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t step_ = 0;
  std::vector<Json> results_[2];
  std::optional<std::string> failure_;
};

std::string fixture(const std::string& name) {
  std::ifstream file(std::filesystem::path(TAVRINCO_FIXTURES) / "e2e" / name);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The pages, their scripts and the turns, on 127.0.0.1:3001 (the program's development
// front-end location).
class Server {
 public:
  explicit Server(Turns& turns) {
    auto serve = [](const std::string& name, const char* type) {
      return [name, type](const httplib::Request&, httplib::Response& res) { res.set_content(fixture(name), type); };
    };
    server_.Get("/", serve("bench.html", "text/html"));
    server_.Get("/bare.html", serve("benchbare.html", "text/html"));
    for (const char* script : {"/report.js", "/median.js", "/turns.js"})
      server_.Get(script, serve(script + 1, "text/javascript"));
    server_.Get("/turn", [&turns](const httplib::Request& req, httplib::Response& res) {
      const auto round = turns.wait(who(req), 120s);
      res.set_content(round ? Json{{"round", *round}}.dump() : R"({"done":true})", "application/json");
    });
    server_.Post("/result", [&turns](const httplib::Request& req, httplib::Response& res) {
      turns.finish(who(req), Json::parse(req.body, nullptr, false));
      res.set_content("{}", "application/json");
    });
    for (int attempt = 0; attempt < 50 && !listening_; ++attempt) {
      listening_ = testsupport::serve_on_loopback(server_, thread_, 3001) != 0;
      if (!listening_) std::this_thread::sleep_for(100ms);
    }
  }
  ~Server() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return listening_; }

 private:
  static Turns::Who who(const httplib::Request& req) {
    return req.get_param_value("who") == "program" ? Turns::program : Turns::bare;
  }
  httplib::Server server_;
  std::thread thread_;
  bool listening_ = false;
};

// The bare window, on this process's main loop.
GtkWidget* open_bare_window(Worker& worker) {
  static Handler handlers[] = {{Way::main_thread, nullptr}, {Way::worker, nullptr}, {Way::inline_wait, nullptr}};
  static const char* const names[] = {"echo", "echo_worker", "echo_inline"};
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (int k = 0; k < 3; ++k) {
    handlers[k].worker = &worker;
    const std::string signal = std::string("script-message-with-reply-received::") + names[k];
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_echo), &handlers[k]);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, names[k], nullptr);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "http://localhost:3001/bare.html");
  return window;
}

void print_row(const char* name, const std::vector<double>& values) {
  std::printf("    %-40s %8.1f us   rounds", name, bench::median(values));
  for (double v : values) std::printf(" %.0f", v);
  std::printf("\n");
}

}  // namespace

int main() {
  e2e::MachineLock lock;  // before the X server (see MachineLock)
  testsupport::TempDir root;
  for (const char* sub : {"config", "data", "cache", "runtime", "home"}) std::filesystem::create_directories(root.path() / sub);
  chmod((root.path() / "runtime").c_str(), 0700);
  auto xvfb = e2e::start_xvfb(root.path() / "xvfb.log");
  auto bus = e2e::start_session_bus(root.path() / "bus.log");
  if (xvfb.address.empty() || bus.address.empty()) {
    std::cerr << "Xvfb or dbus-daemon did not start\n";
    return 1;
  }
  setenv("DISPLAY", xvfb.address.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "cannot open the display\n";
    return 1;
  }
  std::printf("bridge round trip: %s at the start\n", bench::load_text().c_str());

  Turns turns;
  Server server(turns);
  if (!server.listening()) {
    std::cerr << "port 3001 is taken\n";
    return 1;
  }
  Worker worker;
  GtkWidget* window = open_bare_window(worker);
  const auto& r = root.path();
  e2e::Process program({TAVRINCO_BINARY},
                       {"PATH=/usr/bin:/bin", "DISPLAY=" + xvfb.address, "DBUS_SESSION_BUS_ADDRESS=" + bus.address,
                        "HOME=" + (r / "home").string(), "XDG_CONFIG_HOME=" + (r / "config").string(),
                        "XDG_DATA_HOME=" + (r / "data").string(), "XDG_CACHE_HOME=" + (r / "cache").string(),
                        "XDG_RUNTIME_DIR=" + (r / "runtime").string()},
                       r / "program.log");

  // The main loop serves the bare window until the rounds are over; every half second it
  // looks whether the program still runs and whether the rounds have taken too long.
  struct Watch {
    Turns& turns;
    e2e::Process& program;
    std::chrono::steady_clock::time_point until;
  } watch{turns, program, std::chrono::steady_clock::now() + 300s};
  const guint timer = g_timeout_add(
      500,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        if (auto status = w->program.wait(0ms)) w->turns.fail("the program ended with status " + std::to_string(*status));
        if (std::chrono::steady_clock::now() >= w->until) w->turns.fail("the rounds took more than 5 minutes");
        return G_SOURCE_CONTINUE;
      },
      &watch);
  while (!turns.over()) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(timer);
  gtk_widget_destroy(window);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }

  if (auto failure = turns.failure()) {
    std::printf("  FAILED: %s (the program's log: %s)\n", failure->c_str(), (r / "program.log").c_str());
    return 1;
  }
  const auto platform = turns.figures(Turns::program, "os.platform");
  const auto accounts = turns.figures(Turns::program, "email_list_accounts");
  const auto echo = turns.figures(Turns::bare, "echo");
  const auto echo_worker = turns.figures(Turns::bare, "echo_worker");
  const auto echo_inline = turns.figures(Turns::bare, "echo_inline");
  std::printf("  %d rounds, the two pages in turn; per call, the median of 20 batch means of 50 sequential calls\n",
              kRounds);
  print_row("bare WebKitGTK echo, on the main thread", echo);
  print_row("bare WebKitGTK echo, from a worker", echo_worker);
  print_row("bare echo, worker awaited (300 us)", echo_inline);
  print_row("os.platform through the bridge", platform);
  print_row("email_list_accounts through the bridge", accounts);
  std::printf("  email_list_accounts / os.platform: %s\n", bench::ratio_text(bench::ratios(accounts, platform)).c_str());
  std::printf("  os.platform / bare echo:           %s\n", bench::ratio_text(bench::ratios(platform, echo)).c_str());
  std::printf("  email_list_accounts / bare echo:   %s\n", bench::ratio_text(bench::ratios(accounts, echo)).c_str());
  std::printf("  email_list_accounts / worker echo: %s\n",
              bench::ratio_text(bench::ratios(accounts, echo_worker)).c_str());
  std::printf("  email_list_accounts / awaited echo: %s\n",
              bench::ratio_text(bench::ratios(accounts, echo_inline)).c_str());
  // What leaving the main thread costs by itself: a worker that does nothing, awaited.
  std::printf("  awaited echo / bare echo:          %s\n", bench::ratio_text(bench::ratios(echo_inline, echo)).c_str());
  std::printf("  %s at the end\n", bench::load_text().c_str());
  return 0;
}
