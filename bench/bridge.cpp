// Round trip of a call through the program's bridge, beside a bare WebKitGTK window in the
// same run: the median of 1,000 sequential calls of os.platform (answered on the main thread)
// and of email_list_accounts (a task command: the task pool, then back to the main thread),
// and of a bare page whose script message handler answers the same loop, at once on the main
// thread and from a worker thread through g_main_context_invoke. Under a private Xvfb.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "e2e/shell/harness.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using util::Json;

// The loop of bench.html (its median.js in place of "@MEDIAN@") against a bare handler: each
// call's text is echoed back.
constexpr char kBarePage[] = R"html(<!doctype html><html><body><script>
@MEDIAN@
const echo = window.webkit.messageHandlers.echo;
const call = async () => JSON.parse(await echo.postMessage(JSON.stringify({ id: 1, key: 'os.platform', args: {} })));
(async () => {
  const runs = [];
  for (let round = 0; round < 3; ++round) runs.push(await median(call));
  window.webkit.messageHandlers.done.postMessage(JSON.stringify(runs));
})();
</script></body></html>)html";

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

// State shared by the two message handlers and the wait in run_bare: on_echo reads the worker,
// on_done fills the result, and a filled result ends the wait.
struct Bare {
  Worker* worker = nullptr;  // answers from this thread when given
  std::optional<Json> result;
};

// One call awaiting its answer. It owns a reference to the reply and one to the context, both
// taken in on_echo; answer() releases them and deletes the struct.
struct Pending {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string text;
};

// Takes ownership of the Pending behind `data`, so it must run exactly once for it. The signature
// is that of a GSourceFunc, which lets on_echo call it directly or hand it to
// g_main_context_invoke.
gboolean answer(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  JSCValue* value = jsc_value_new_string(pending->context, pending->text.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
  // Keeps GLib from calling this again with the deleted pointer when it runs as a source; the
  // direct call ignores the value.
  return G_SOURCE_REMOVE;
}

// Answers with a fixed JSON text, which the page's JSON.parse accepts. Returning TRUE tells WebKit
// that the reply is handled, now or later.
gboolean on_echo(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  char* text = jsc_value_to_string(message);
  // The references keep the reply and the context alive after this handler returns, since with a
  // worker the answer can come later.
  auto* pending = new Pending{webkit_script_message_reply_ref(reply),
                              static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(message))),
                              R"({"id":1,"ok":true,"value":"linux"})"};
  g_free(text);
  // Without a worker the reply is complete before the handler returns, which makes this the
  // shortest round trip measured here.
  if (bare->worker == nullptr) {
    answer(pending);
    return TRUE;
  }
  // The lambda carries the bare pointer; ownership travels with it through the queue and ends in
  // answer().
  bare->worker->post([pending] { g_main_context_invoke(nullptr, answer, pending); });
  return TRUE;
}

// Storing the result is what ends the loop in run_bare. Parsing is told not to throw, as an
// exception must not pass through GLib's C frames.
gboolean on_done(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  char* text = jsc_value_to_string(message);
  static_cast<Bare*>(data)->result = Json::parse(text, nullptr, false);
  g_free(text);
  JSCValue* value = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

// The bare window's medians (three rounds), or nothing within two minutes.
std::optional<Json> run_bare(Worker* worker) {
  // The handlers and the timer get addresses of locals of this function, which is why the timer is
  // removed and the window destroyed before it returns.
  Bare bare{worker, std::nullopt};
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The signals are connected before the handlers are registered, so that no message can arrive
  // without a receiver.
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), &bare);
  g_signal_connect(content, "script-message-with-reply-received::done", G_CALLBACK(on_done), &bare);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "done", nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  // The view holds its own reference to the content manager, so the one from its creation is
  // dropped here.
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  std::string page(kBarePage);
  std::ifstream script(std::filesystem::path(TAVRINCO_FIXTURES) / "e2e" / "median.js");
  const std::string median((std::istreambuf_iterator<char>(script)), std::istreambuf_iterator<char>());
  // 8 is the length of "@MEDIAN@". If median.js cannot be read, the marker is replaced by nothing,
  // the page's call of median fails, and the run ends by the timer.
  page.replace(page.find("@MEDIAN@"), 8, median);
  webkit_web_view_load_html(view, page.c_str(), "http://localhost/");
  bool timed_out = false;
  // The comma expression sets the flag, then yields G_SOURCE_REMOVE. The timer also wakes the
  // blocking loop below, which would otherwise sleep on if the page stayed silent.
  const guint timer = g_timeout_add_seconds(
      120, [](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &timed_out);
  while (!bare.result && !timed_out) g_main_context_iteration(nullptr, TRUE);
  // A timer that has fired is already gone, and GLib warns when asked to remove an unknown source.
  if (!timed_out) g_source_remove(timer);
  gtk_widget_destroy(window);
  // Handles the events left over from destroying the window, without blocking, so they do not run
  // into the next measurement.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return bare.result;
}

// Sorts a copy and takes the element at size / 2: rounds of 12, 9 and 10 become 9, 10, 12 and give
// 10. An even count gives the upper of the two middle values, an empty list 0.
double middle(const Json& runs) {
  std::vector<double> values;
  for (const auto& v : runs) values.push_back(v.get<double>());
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main() {
  e2e::MachineLock lock;
  testsupport::TempDir root;
  for (const char* sub : {"config", "data", "cache", "runtime", "home"}) std::filesystem::create_directories(root.path() / sub);
  // The XDG base directory rules require the runtime folder to be accessible to its owner alone.
  chmod((root.path() / "runtime").c_str(), 0700);
  auto xvfb = e2e::start_xvfb(root.path() / "xvfb.log");
  auto bus = e2e::start_session_bus(root.path() / "bus.log");
  if (xvfb.address.empty() || bus.address.empty()) {
    std::cerr << "Xvfb or dbus-daemon did not start\n";
    return 1;
  }

  // The program, with the benchmark page as its front-end.
  e2e::Reports reports;
  // Declared outside the block so that it outlives the program and the page server; both are gone
  // before the bare window is timed and cannot compete with it.
  std::optional<Json> program_result;
  {
    e2e::PageServer page(3001, "bench.html", reports);
    if (!page.listening()) {
      std::cerr << "port 3001 is taken\n";
      return 1;
    }
    const auto& r = root.path();
    // The home and XDG folders all point into the temporary root, so the run starts from empty
    // folders and leaves the user's own alone.
    e2e::Process program({TAVRINCO_BINARY},
                         {"PATH=/usr/bin:/bin", "DISPLAY=" + xvfb.address, "DBUS_SESSION_BUS_ADDRESS=" + bus.address,
                          "HOME=" + (r / "home").string(), "XDG_CONFIG_HOME=" + (r / "config").string(),
                          "XDG_DATA_HOME=" + (r / "data").string(), "XDG_CACHE_HOME=" + (r / "cache").string(),
                          "XDG_RUNTIME_DIR=" + (r / "runtime").string()},
                         r / "program.log");
    program_result = reports.wait_for("bench", 180s);
  }
  // A time-out leaves the optional empty, while a failure on the page arrives as an object with an
  // "error" key.
  if (!program_result || program_result->contains("error")) {
    std::cerr << "the program's page gave no result: " << (program_result ? program_result->dump() : "time-out") << "\n";
    return 1;
  }

  // The bare window, in this process, on the same display.
  setenv("DISPLAY", xvfb.address.c_str(), 1);
  // Both variables must be set before gtk_init_check, which opens the display named in DISPLAY.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "cannot open the display\n";
    return 1;
  }
  // A null worker selects the answer on the main thread; the worker thread is created after this
  // run, so it is not there to disturb it.
  auto bare = run_bare(nullptr);
  Worker worker;
  auto bare_worker = run_bare(&worker);
  if (!bare || !bare_worker) {
    std::cerr << "the bare page gave no result\n";
    return 1;
  }

  // Each key holds one value per round, and middle() reduces them to a single figure.
  const double platform = middle((*program_result)["os.platform"]);
  const double accounts = middle((*program_result)["email_list_accounts"]);
  const double anchor = middle(*bare);
  const double anchor_worker = middle(*bare_worker);
  std::printf("round trip per call, microseconds: median of 20 batch means of 50 sequential calls (1,000 calls),\n"
              "the middle of three rounds\n");
  std::printf("  bare WebKitGTK echo, answered on the main thread  %8.1f\n", anchor);
  std::printf("  bare WebKitGTK echo, answered from a worker       %8.1f\n", anchor_worker);
  std::printf("  os.platform through the bridge                     %8.1f   %.2fx the bare echo\n", platform,
              platform / anchor);
  // With 300 for this command, 100 for the bare echo and 150 for os.platform, the line ends in
  // 3.00x and 2.00x.
  std::printf("  email_list_accounts through the bridge             %8.1f   %.2fx the bare echo, %.2fx os.platform\n",
              accounts, accounts / anchor, accounts / platform);
  std::printf("  rounds: os.platform %s, email_list_accounts %s, bare %s, bare from a worker %s\n",
              (*program_result)["os.platform"].dump().c_str(), (*program_result)["email_list_accounts"].dump().c_str(),
              bare->dump().c_str(), bare_worker->dump().c_str());
  return 0;
}
