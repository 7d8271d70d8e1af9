// The soak: the built program (its development flavour, showing the soak's page) for thousands
// of runs against the fake portal, a Dovecot and a fake Graph mailbox, each behind a relay that
// gives connections faults drawn from a seed, with the portal's and Graph's answers replaced at
// random by errors (and the portal's by session expiries and cut-off documents), and the
// mailboxes changed between and during runs; as root, the program's data folder on a small
// file system that a cycle may fill for a moment. After each faulty set of runs (a portal run,
// an IMAP run and a Graph run at once) clean runs follow until the mail cache agrees with both
// servers, then the invariants are checked. The program's resources are sampled all along.
// Prints a report; exits 1 on any breach, 2 when the soak could not start.
//
//   tavrinco_soak [--runs N] [--minutes M] [--seed S] [--sample-seconds T]
//
// Run it through scripts/soak (inside a private keyring session, as the program needs one).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge.hpp"
#include "disk.hpp"
#include "fake_microsoft.hpp"
#include "fake_portal.hpp"
#include "fault_relay.hpp"
#include "faults.hpp"
#include "graph.hpp"
#include "harness.hpp"
#include "mail.hpp"
#include "portal_site.hpp"
#include "resources.hpp"
#include "slowdown.hpp"
#include "tavrinco/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using soak::Reply;
using util::Json;

// The limits the program runs under: short, so that a fault costs a second or two.
constexpr std::chrono::milliseconds kConnect{1000}, kStall{1000}, kRequest{2500};
// What a run may take without faults, and what each fault drawn during it may add: a connect
// or a request limit, and a second for the work around it.
constexpr std::chrono::milliseconds kCleanBound = 10s * testsupport::kSlowdown;
constexpr std::chrono::milliseconds kPerFault = kConnect + kRequest + 1s * testsupport::kSlowdown;
// How many times in a row a clean run that a limit ended (the machine too busy for the short
// limits) is run again before it counts as a breach.
constexpr int kRunsAgainAfterALimit = 3;
// A clean mail run takes at most 40 messages: a mailbox of 250 settles in 7.
constexpr int kMostSettlingRuns = 10;
// A Graph run reads one page of 45 from each folder and takes at most 40 items, the rest of a
// page cut short coming with the next run: a folder of 100 that starts its delta pass over
// settles in 5 or 6.
constexpr int kMostGraphSettlingRuns = 25;
// Memory may grow this much between the end of the warm-up and the end.
constexpr double kMemoryGrowth = 0.10;
// The mail cache's file: at most this much per row it holds, beyond a fixed size.
constexpr std::int64_t kCacheFixed = 1 << 20, kCachePerRow = 16 << 10;
// ... and it follows the mail it keeps: its bytes per row grow by half at most. A vanished
// message is kept (readable) for 14 days, longer than any soak, so its row counts as kept
// here; its deletion after that time has a test of its own.
constexpr double kCacheGrowth = 1.5;
// The program's data folder sits on a file system of this size (as root), which one faulty
// mail run in this many, drawn from the seed, finds full for a moment.
constexpr std::uint64_t kSmallDisk = 6 << 20;
constexpr std::uint64_t kFullDiskEvery = 5;
// SQLite's text for a write that found no room.
constexpr const char* kDiskFull = "database or disk is full";

// Set by SIGINT or SIGTERM: the soak ends after the cycle at work and reports, so that the
// program and the servers it started end with it. A second signal ends it at once.
volatile sig_atomic_t interrupted = 0;

void on_signal(int) {
  if (interrupted) ::_exit(130);
  interrupted = 1;
}

struct Options {
  std::uint64_t runs = 0;
  double minutes = 0;
  std::uint64_t seed = 1;
  int sample_seconds = 30;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "tavrinco_soak: " << why
            << "\nusage: tavrinco_soak [--runs N] [--minutes M] [--seed S] [--sample-seconds T]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage("missing value after " + a);
    const std::string v = argv[++i];
    try {
      if (a == "--runs") o.runs = std::stoull(v);
      else if (a == "--minutes") o.minutes = std::stod(v);
      else if (a == "--seed") o.seed = std::stoull(v);
      else if (a == "--sample-seconds") o.sample_seconds = std::max(1, std::stoi(v));
      else usage("unknown argument " + a);
    } catch (const std::logic_error&) {
      usage("bad value " + v + " for " + a);
    }
  }
  if (o.runs == 0 && o.minutes <= 0) o.runs = 300;
  return o;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The portal's cases of every run: one with a history and documents, one that is not found,
// one whose pages fail, one whose header is the portal's error label. The references known are
// none, so that every clean run walks the whole history and answers as the first one did.
Json portal_args() {
  Json cases = Json::array();
  for (const auto& [id, number] : {std::pair{"c1", "1234/21.5T8LSB"}, std::pair{"c2", "777/20.0T8LSB"},
                                   std::pair{"c3", "999/20.0T8LSB"}, std::pair{"c4", "888/20.0T8LSB"}})
    cases.push_back(Json{{"caseId", id}, {"courtCaseNumber", number}, {"knownReferences", Json::array()}});
  return Json{{"options", Json{{"fetchUnread", true}, {"cases", cases}}}};
}

// Whether an error text is that of a time limit ("... (stall limit)", "(connect limit)", ...).
bool names_limit(const std::string& text) {
  for (const char* limit : {"(connect limit)", "(stall limit)", "(request limit)"})
    if (text.find(limit) != std::string::npos) return true;
  return false;
}

std::string first_limit_message(const std::vector<Json>& events) {
  for (const auto& p : events)
    if (p.contains("message") && p["message"].is_string() && names_limit(p["message"].get<std::string>()))
      return p["message"].get<std::string>();
  return {};
}

// The program drops a failed party-detail request without a trace: the party comes with no tax
// number and no contacts. Under load such a request can meet a limit in a clean run too. The
// first party of `got` that lost the details its baseline twin has, described; empty if none.
std::string dropped_party_detail(const std::vector<Json>& got, const std::vector<Json>& baseline) {
  const auto detail = [](const Json& p) {
    return p.contains("taxId") || p.contains("email") || !p.value("contacts", Json::array()).empty();
  };
  for (std::size_t i = 0; i < got.size() && i < baseline.size(); ++i) {
    const Json& g = got[i];
    const Json& b = baseline[i];
    if (g.value("type", "") == "party" && b.value("type", "") == "party" &&
        g.value("citiusIntervenienteId", "") == b.value("citiusIntervenienteId", "") && !detail(g) && detail(b))
      return "the details of party " + g.value("citiusIntervenienteId", "") + " of case " + g.value("caseId", "") +
             " were dropped";
  }
  return {};
}

struct Breach {
  std::uint64_t run;
  std::string what;
};

// One run of a command as the page saw it.
struct Run {
  std::string kind;  // "portal", "mail" (the IMAP mailbox) or "graph" (the Microsoft 365 one)
  std::string account;  // a mail run's mailbox
  bool faulty = false;
  std::uint64_t number = 0;
  std::future<Reply> reply;
  std::int64_t command = 0;  // its id on the page's bridge
  Clock::time_point start;
  std::size_t first_event = 0;
  // Filled in when it has ended.
  std::optional<Reply> outcome;
  double seconds = 0;
  std::vector<Json> events;
};

class Soak {
 public:
  explicit Soak(Options options) : options_(options) {}
  int run();

 private:
  bool set_up();
  Run start(const std::string& kind, bool faulty, const std::string& key, Json args);
  // Waits for the reply and the run's last event; checks its bound and its events.
  // `disk_full_at`: when the data folder's file system was filled, if it was.
  bool finish(Run& run, std::uint64_t faults, std::optional<Clock::time_point> disk_full_at = {});
  // Clean runs of one mailbox until the cache lists what `expected` gives, at most `most`.
  bool clean_mail_until_settled(const std::string& kind, const std::string& account,
                                const std::function<std::multiset<std::string>()>& expected, int most);
  bool settle_both() {
    return clean_mail_until_settled("mail", account_, [this] { return mail_->expected(); }, kMostSettlingRuns) &&
           clean_mail_until_settled("graph", graph_account_, [this] { return graph_->expected(); },
                                    kMostGraphSettlingRuns);
  }
  // The Microsoft 365 mailbox, made through the program's sign-in with the soak as the browser.
  bool sign_in_graph();
  bool clean_portal_against_baseline(Run& run, int again = 0);
  void note_limit(std::uint64_t run, const std::string& what) {
    limit_notes_.push_back({run, what});
    std::cout << "limit at run " << run << " (run again): " << what << std::endl;
  }
  void check_documents();
  std::vector<Json> normalised(const std::vector<Json>& events);
  void breach(std::uint64_t run, const std::string& what) {
    breaches_.push_back({run, what});
    std::cout << "BREACH at run " << run << ": " << what << std::endl;
  }
  // The stacks of the program's threads, into the soak's folder, when gdb is there: what a
  // run that never replied waits for.
  void dump_stacks(std::uint64_t run) {
    const auto file = root_ / ("stacks-at-run-" + std::to_string(run) + ".txt");
    const std::string command = "command -v gdb >/dev/null && timeout 120 gdb -p " + std::to_string(program_->pid()) +
                                " -batch -ex 'thread apply all bt' >" + file.string() + " 2>&1; ps --ppid " +
                                std::to_string(program_->pid()) + " -o pid,lstart,etimes,args >>" + file.string();
    if (std::system(command.c_str()) == 0) std::cout << "  the program's stacks: " << file << std::endl;
  }
  std::optional<Reply> call(const std::string& key, Json args, std::chrono::milliseconds timeout);
  void sample();
  void sampler();
  std::string apply_changes(std::mt19937_64& rng, int count);
  void apply_graph_changes(std::mt19937_64& rng, int count);
  void set_up_small_disk();
  int report();

  Options options_;
  fs::path root_;
  std::unique_ptr<e2e::MachineLock> lock_;
  e2e::Daemon xvfb_;
  std::unique_ptr<soak::MailServer> mail_;
  soak::FaultPlan mail_faults_{"mail", 0.35, 0};
  soak::FaultPlan portal_faults_{"portal", 0.2, 0.08};
  soak::FaultPlan graph_faults_{"graph", 0.15, 0};
  std::unique_ptr<testsupport::FaultRelay> mail_relay_, portal_relay_, graph_relay_;
  std::unique_ptr<soak::GraphMailbox> graph_;
  runs::Site site_ = runs::standard_site();
  std::unique_ptr<soak::Bridge> bridge_;
  // Before the program: it ends before its data folder is unmounted.
  std::unique_ptr<soak::SmallDisk> disk_;
  std::string no_full_disk_;  // why there is none
  std::uint64_t filler_bytes_ = 0, most_free_after_fill_ = 0, most_used_ = 0, fills_after_run_ = 0;
  std::map<std::string, std::uint64_t> full_disk_outcomes_;  // the replies of the runs it met
  std::unique_ptr<e2e::Process> program_;
  std::string account_, graph_account_;
  fs::path cache_file_, documents_;
  std::vector<Json> baseline_;
  std::set<std::string> claimed_;  // documents named by an attachment event

  std::atomic<std::uint64_t> runs_{0};
  std::uint64_t faulty_runs_ = 0, clean_runs_ = 0, cycles_ = 0;
  double longest_clean_ = 0, longest_faulty_ = 0;
  std::map<std::string, std::uint64_t> changes_;
  std::map<std::string, std::pair<std::uint64_t, double>> times_;  // runs and seconds, by kind
  std::vector<Breach> breaches_;
  std::vector<Breach> limit_notes_;  // clean runs that a limit ended, run again
  std::mutex samples_mutex_;
  std::vector<soak::Sample> samples_;
  Clock::time_point began_;
  std::atomic<bool> stopping_{false};
  bool aborted_ = false;
};

std::optional<Reply> Soak::call(const std::string& key, Json args, std::chrono::milliseconds timeout) {
  auto future = bridge_->invoke(key, std::move(args));
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

bool Soak::set_up() {
  char pattern[] = "/tmp/tavrinco-soak-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  root_ = pattern;
  for (const char* sub : {"config", "data", "cache", "runtime", "home"}) fs::create_directories(root_ / sub);
  fs::permissions(root_ / "runtime", fs::perms::owner_all);

  // Before the X server, every server and the program (see MachineLock).
  lock_ = std::make_unique<e2e::MachineLock>();
  xvfb_ = e2e::start_xvfb(root_ / "xvfb.log");
  if (xvfb_.address.empty()) return std::cerr << "soak: Xvfb gave no display\n", false;
  set_up_small_disk();
  mail_ = std::make_unique<soak::MailServer>();
  mail_relay_ = std::make_unique<testsupport::FaultRelay>(mail_->dovecot().port(), [this] { return mail_faults_.connection(); });
  auto& portal = fakeportal::FakePortal::instance();
  const int portal_port = std::stoi(portal.origin().substr(portal.origin().rfind(':') + 1));
  portal_relay_ = std::make_unique<testsupport::FaultRelay>(std::uint16_t(portal_port),
                                                            [this] { return portal_faults_.connection(); });
  portal.set_route([this, route = site_.route()](const fakeportal::Request& request) -> std::optional<fakeportal::Page> {
    auto page = route(request);
    if (!page) return page;
    if (auto fault = portal_faults_.request(request)) return fault;
    return page;
  });

  // Microsoft behind a relay of its own; the program is given the relay's origin, and so are
  // the links of Graph's pages.
  auto& microsoft = fakems::FakeMicrosoft::instance();
  const int microsoft_port = std::stoi(microsoft.origin().substr(microsoft.origin().rfind(':') + 1));
  graph_relay_ = std::make_unique<testsupport::FaultRelay>(std::uint16_t(microsoft_port),
                                                           [this] { return graph_faults_.connection(); });
  const std::string graph_origin = "https://127.0.0.1:" + std::to_string(graph_relay_->port());
  graph_ = std::make_unique<soak::GraphMailbox>(graph_origin);
  microsoft.set_handler([this](const httplib::Request& req, httplib::Response& res) { graph_->serve(req, res); });
  // The program trusts both test CAs, Dovecot's and Microsoft's.
  std::ofstream(root_ / "roots.pem") << read_file(mail_->dovecot().ca_file()) << read_file(microsoft.ca_file());
  // The browser: the default handler of https links in the program's desktop, a script that
  // hands the soak each address it is asked to open.
  fs::create_directories(root_ / "data" / "applications");
  std::ofstream(root_ / "browser") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (root_ / "browser-urls").string()
                                   << "'\n";
  fs::permissions(root_ / "browser", fs::perms::owner_all);
  std::ofstream(root_ / "data" / "applications" / "soak-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Soak browser\nExec=" << (root_ / "browser").string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n";
  std::ofstream(root_ / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=soak-browser.desktop\nx-scheme-handler/http=soak-browser.desktop\n";

  bridge_ = std::make_unique<soak::Bridge>(3001, read_file(fs::path(TAVRINCO_FIXTURES) / "soak" / "page.html"));
  if (!bridge_->listening()) return std::cerr << "soak: port 3001 is taken\n", false;

  const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr) return std::cerr << "soak: no session bus (run it through scripts/soak)\n", false;
  const std::vector<std::string> env{
      "PATH=/usr/bin:/bin",
      "DISPLAY=" + xvfb_.address,
      "NO_AT_BRIDGE=1",  // no accessibility bus, as in the end-to-end tests
      std::string("DBUS_SESSION_BUS_ADDRESS=") + bus,
      "HOME=" + (root_ / "home").string(),
      "XDG_CONFIG_HOME=" + (root_ / "config").string(),
      "XDG_DATA_HOME=" + (root_ / "data").string(),
      "XDG_CACHE_HOME=" + (root_ / "cache").string(),
      "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
      "TAVRINCO_PORTAL_ORIGIN=https://127.0.0.1:" + std::to_string(portal_relay_->port()),
      std::string("TAVRINCO_PORTAL_CA_FILE=") + ::getenv("TAVRINCO_PORTAL_CA_FILE"),
      std::string("TAVRINCO_PORTAL_AUTH_COOKIE=") + ::getenv("TAVRINCO_PORTAL_AUTH_COOKIE"),
      "TAVRINCO_EXTRA_ROOTS_FILE=" + (root_ / "roots.pem").string(),
      "TAVRINCO_MS_IDENTITY_ORIGIN=" + graph_origin,
      "TAVRINCO_MS_GRAPH_ORIGIN=" + graph_origin,
      "TAVRINCO_TEST_LIMITS_MS=connect=" + std::to_string(kConnect.count()) + ",stall=" +
          std::to_string(kStall.count()) + ",request=" + std::to_string(kRequest.count()),
  };
  program_ = std::make_unique<e2e::Process>(std::vector<std::string>{TAVRINCO_BINARY}, env, root_ / "program.log");
  if (auto failed = bridge_->wait_ready(60s * testsupport::kSlowdown))
    return std::cerr << "soak: " << *failed << "\n" << read_file(root_ / "program.log"), false;

  auto saved = call("citius_save_credentials", Json{{"username", "joana"}, {"password", "segredo"}}, 60s);
  if (!saved || !saved->ok) return std::cerr << "soak: citius_save_credentials failed: " << (saved ? saved->error : "no reply") << "\n", false;
  mail_->add("INBOX", 30);
  mail_->add("Archive", 10);
  Json folders = Json::array();
  for (const auto& f : soak::MailServer::kFolders) folders.push_back(f);
  auto committed = call("email_commit_mailbox",
                        Json{{"accountId", nullptr}, {"pendingId", nullptr}, {"provider", "imap"},
                             {"address", "soak@example.pt"}, {"host", mail_relay_->host()},
                             {"username", soak::MailServer::kUser}, {"password", soak::MailServer::kPassword},
                             {"syncSince", nullptr}, {"folderIds", folders}},
                        60s);
  if (!committed || !committed->ok || !committed->value.contains("id"))
    return std::cerr << "soak: email_commit_mailbox failed: " << (committed ? committed->error : "no reply") << "\n", false;
  account_ = committed->value["id"].get<std::string>();
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "data"))
    if (entry.path().filename() == "email.sqlite") cache_file_ = entry.path();
  graph_->add("Inbox", 20);
  graph_->add("Archive", 5);
  if (!sign_in_graph()) return false;

  // The baseline: the first clean portal run, and the mailbox mirrored once.
  Run first = start("portal", false, "citius_sync", portal_args());
  if (!finish(first, 0) || !first.outcome->ok) return std::cerr << "soak: the first portal run failed\n", false;
  baseline_ = normalised(first.events);
  check_documents();
  if (!settle_both()) return std::cerr << "soak: the first mail runs did not mirror the mailboxes\n", false;
  return breaches_.empty();
}

void Soak::set_up_small_disk() {
  if (!lock_->private_mounts()) {
    no_full_disk_ = ::geteuid() == 0 ? "the system gave the soak no mount namespace of its own"
                                     : "mounting a small file system needs root, and the soak runs as an ordinary user";
    return;
  }
  // The folder of the mail cache (and of the portal's record of cut-short histories); the web
  // view's data stays on the disk beside it.
  auto disk = soak::SmallDisk::mount(root_ / "data" / tavrinco::build::identifier, kSmallDisk);
  if (disk) disk_ = std::move(*disk);
  else no_full_disk_ = disk.error();
}

Run Soak::start(const std::string& kind, bool faulty, const std::string& key, Json args) {
  Run run;
  run.kind = kind;
  run.faulty = faulty;
  run.number = ++runs_;
  if (args.contains("accountId") && args["accountId"].is_string()) run.account = args["accountId"].get<std::string>();
  (faulty ? faulty_runs_ : clean_runs_) += 1;
  run.first_event = bridge_->event_count();
  run.start = Clock::now();
  run.reply = bridge_->invoke(key, std::move(args), &run.command);
  return run;
}

bool Soak::finish(Run& run, std::uint64_t faults, std::optional<Clock::time_point> disk_full_at) {
  const auto bound = kCleanBound + kPerFault * faults;
  const auto waited = run.reply.wait_for(bound + 30s);
  const std::string what = std::string(run.faulty ? "faulty " : "clean ") + run.kind + " run";
  // Its events: those of its name (and mailbox) since it started.
  const bool portal = run.kind == "portal";
  const auto mine = [&](const soak::Event& e) {
    return portal ? e.name == "citius-sync" : e.name == "email-sync" && e.payload.value("accountId", "") == run.account;
  };
  const auto type_of = [&](const Json& p) { return p.value(portal ? "type" : "kind", std::string()); };
  if (waited != std::future_status::ready) {
    // What the program said of it meanwhile tells a run that never began from a lost reply.
    std::string seen;
    for (const auto& e : bridge_->events_from(run.first_event))
      if (mine(e)) seen += (seen.empty() ? "" : ", ") + type_of(e.payload);
    breach(run.number, what + " gave no reply within " + std::to_string((bound + 30s).count() / 1000) +
                           " s (its bound " + std::to_string(bound.count() / 1000) + " s; the page " +
                           (bridge_->taken(run.command) ? "took the command" : "never took the command") +
                           "; its events: " + (seen.empty() ? std::string("none") : seen) + ")");
    dump_stacks(run.number);
    aborted_ = true;
    return false;
  }
  run.outcome = run.reply.get();
  run.seconds = std::chrono::duration<double>(run.outcome->at - run.start).count();
  // A disk filled after the reply met no run.
  const bool disk_full = disk_full_at && *disk_full_at < run.outcome->at;
  (run.faulty ? longest_faulty_ : longest_clean_) = std::max(run.faulty ? longest_faulty_ : longest_clean_, run.seconds);
  if (run.seconds * 1000 > double(bound.count()))
    breach(run.number, what + " took " + std::to_string(run.seconds) + " s, over its bound of " +
                           std::to_string(bound.count() / 1000.0) + " s (" + std::to_string(faults) + " faults)");

  // ... up to its end.
  const auto is_end = [&](const Json& p) {
    const auto t = type_of(p);
    return portal ? t == "done" : t == "finished" || t == "error";
  };
  const auto collect = [&](const std::vector<soak::Event>& all) {
    run.events.clear();
    for (const auto& e : all)
      if (mine(e)) run.events.push_back(e.payload);
    return !run.events.empty() && is_end(run.events.back());
  };
  bridge_->wait_events(run.first_event, collect, 5s * testsupport::kSlowdown);
  for (const auto& p : run.events)
    if (p.contains("path") && p["path"].is_string()) claimed_.insert(p["path"].get<std::string>());
  auto& time = times_[what];
  time.first += 1;
  time.second += run.seconds;
  // A mail run's "error" ends it; a portal run's "error" may be one case's, and only "done" ends it.
  std::size_t started = 0, ended = 0;
  for (const auto& p : run.events) {
    started += type_of(p) == "started";
    ended += is_end(p);
  }
  if (started != 1 || run.events.empty() || type_of(run.events.front()) != "started")
    breach(run.number, what + ": " + std::to_string(started) + " \"started\" events, first " +
                           (run.events.empty() ? std::string("none") : run.events.front().dump()));
  // A mail run whose last write the full disk refused (its final status, say) ends as the
  // program's other failures do: after "started" it emits nothing more, and it replies with the
  // database's error.
  const bool ended_by_full_disk = !portal && disk_full && !run.outcome->ok && ended == 0 &&
                                  run.outcome->error.find(kDiskFull) != std::string::npos;
  if (!portal && disk_full)
    ++full_disk_outcomes_[run.kind + ": " + (run.outcome->ok ? std::string("ok") : run.outcome->error) +
                          (ended == 0 ? ", no end event" : ", one end event")];
  if (!ended_by_full_disk && (ended != 1 || run.events.empty() || !is_end(run.events.back())))
    breach(run.number, what + ": " + std::to_string(ended) + " ends after \"started\", last " +
                           (run.events.empty() ? std::string("none") : run.events.back().dump()));
  // Each case of a portal run, too, ends once: "caseFinished", "caseSkipped" or its "error".
  if (portal) {
    std::string open_case;
    int case_ends = 0;
    const auto close_case = [&] {
      if (!open_case.empty() && case_ends != 1)
        breach(run.number, what + ": case " + open_case + " ended " + std::to_string(case_ends) + " times");
    };
    for (const auto& p : run.events) {
      const std::string type = type_of(p), id = p.contains("caseId") && p["caseId"].is_string() ? p["caseId"].get<std::string>() : "";
      if (type == "caseStarted") {
        close_case();
        open_case = id;
        case_ends = 0;
      } else if ((type == "caseFinished" || type == "caseSkipped" || type == "error") && !id.empty()) {
        if (id != open_case) breach(run.number, what + ": " + type + " of case " + id + " outside it");
        ++case_ends;
      } else if (type == "done") {
        close_case();
        open_case.clear();
      }
    }
  }
  return true;
}

// The events of a portal run as a clean run must repeat them: each document by its bytes, not
// by the path it was stored under.
std::vector<Json> Soak::normalised(const std::vector<Json>& events) {
  std::vector<Json> out;
  for (Json p : events) {
    if (p.contains("path") && p["path"].is_string()) {
      const fs::path path = p["path"].get<std::string>();
      if (documents_.empty()) documents_ = path.parent_path();
      p["path"] = "bytes: " + read_file(path);
    }
    out.push_back(std::move(p));
  }
  return out;
}

void Soak::check_documents() {
  if (documents_.empty() || !fs::exists(documents_)) return;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(documents_)) files.push_back(entry.path());
  for (const auto& file : files) {
    if (!claimed_.contains(file.string()))
      breach(runs_, "a file in the documents folder without its event: " + file.filename().string() + " (" +
                        std::to_string(fs::is_regular_file(file) ? fs::file_size(file) : 0) + " bytes)");
    // The front-end takes each document it was told of: the folder starts empty again.
    std::error_code ec;
    fs::remove_all(file, ec);
  }
  claimed_.clear();
}

bool Soak::sign_in_graph() {
  // The program opens the sign-in page in the browser and waits for the redirect to its
  // loopback listener, which the soak then sends as the browser would after a sign-in.
  auto begun = bridge_->invoke("email_begin_graph", Json::object());
  std::string url;
  for (auto until = Clock::now() + 30s * testsupport::kSlowdown; url.empty() && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    std::istringstream lines(read_file(root_ / "browser-urls"));
    std::getline(lines, url);
  }
  if (url.empty())
    return std::cerr << "soak: the program opened no sign-in page in the browser (email_begin_graph: "
                     << (begun.wait_for(0s) == std::future_status::ready ? begun.get().error : std::string("no reply yet"))
                     << ")\n",
           false;
  std::smatch port, state;
  const std::regex port_of("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)%2Fcallback"), state_of("[?&]state=([^&]+)");
  if (!std::regex_search(url, port, port_of) || !std::regex_search(url, state, state_of))
    return std::cerr << "soak: a sign-in page without a loopback redirect or a state: " << url << "\n", false;
  httplib::Client browser("127.0.0.1", std::stoi(port[1].str()));
  browser.set_read_timeout(30, 0);
  auto redirected = browser.Get("/callback?code=soak-code&state=" + state[1].str());
  if (!redirected) return std::cerr << "soak: the sign-in's redirect was not taken\n", false;
  if (begun.wait_for(60s) != std::future_status::ready)
    return std::cerr << "soak: email_begin_graph gave no reply after the redirect\n", false;
  const Reply choice = begun.get();
  if (!choice.ok || !choice.value.contains("pendingId"))
    return std::cerr << "soak: email_begin_graph failed: " << choice.error << "\n", false;
  Json folders = Json::array();
  for (const auto& [id, name] : soak::GraphMailbox::kFolders) folders.push_back(id);
  auto committed = call("email_commit_mailbox",
                        Json{{"accountId", nullptr}, {"pendingId", choice.value["pendingId"]}, {"provider", "graph"},
                             {"address", soak::GraphMailbox::kAddress}, {"host", ""}, {"username", ""},
                             {"password", ""}, {"syncSince", nullptr}, {"folderIds", folders}},
                        60s);
  if (!committed || !committed->ok || !committed->value.contains("id"))
    return std::cerr << "soak: email_commit_mailbox (graph) failed: " << (committed ? committed->error : "no reply")
                     << "\n",
           false;
  graph_account_ = committed->value["id"].get<std::string>();
  return true;
}

bool Soak::clean_mail_until_settled(const std::string& kind, const std::string& account,
                                    const std::function<std::multiset<std::string>()>& expected, int most) {
  std::vector<std::string> differences;
  int limits_in_a_row = 0;
  for (int i = 0; i < most; ++i) {
    Run run = start(kind, false, "email_sync", Json{{"accountId", account}});
    if (!finish(run, 0)) return false;
    // A clean run that a limit ended (the machine too busy for the short limits) is run again,
    // up to kRunsAgainAfterALimit times in a row; one more, or any other failure, is a breach.
    const bool limit = !run.outcome->ok && names_limit(run.outcome->error);
    limits_in_a_row = limit ? limits_in_a_row + 1 : 0;
    if (limit && limits_in_a_row <= kRunsAgainAfterALimit) {
      note_limit(run.number, "clean " + kind + " run: " + run.outcome->error);
    } else if (!run.outcome->ok) {
      breach(run.number, "clean " + kind + " run failed: " + run.outcome->error);
    }
    if (limit) {
      if (limits_in_a_row <= kRunsAgainAfterALimit) --i;  // run again: it does not count as a settling run
      continue;
    }
    auto listed = call("email_list_messages", Json{{"accountId", account}, {"limit", -1}}, 30s);
    if (!listed || !listed->ok) {
      breach(run.number, "email_list_messages failed: " + (listed ? listed->error : std::string("no reply")));
      return false;
    }
    differences = soak::mirror_differences(listed->value, expected());
    if (differences.empty()) return true;
  }
  std::string text;
  for (std::size_t i = 0; i < differences.size() && i < 8; ++i) text += (i ? "; " : "") + differences[i];
  breach(runs_, "the mail cache does not list the " + kind + " server's messages after " + std::to_string(most) +
                    " clean runs (" + std::to_string(differences.size()) + " differences: " + text + ")");
  return true;
}

bool Soak::clean_portal_against_baseline(Run& run, int again) {
  if (!finish(run, 0)) return false;
  const auto got = normalised(run.events);
  // As for mail, a clean run that a limit ended is run again, as many times; so is one that
  // lost a party's details, since that failure leaves no message to tell it by.
  std::string limit = first_limit_message(got);
  if (limit.empty()) limit = dropped_party_detail(got, baseline_);
  if (got != baseline_ && !limit.empty() && again < kRunsAgainAfterALimit) {
    note_limit(run.number, "clean portal run: " + limit);
    Run retry = start("portal", false, "citius_sync", portal_args());
    return clean_portal_against_baseline(retry, again + 1);
  }
  if (!run.outcome->ok) breach(run.number, "clean portal run failed: " + run.outcome->error);
  if (got != baseline_) {
    std::size_t at = 0;
    while (at < got.size() && at < baseline_.size() && got[at] == baseline_[at]) ++at;
    breach(run.number, "clean portal run differs from the baseline at event " + std::to_string(at) + ": " +
                           (at < got.size() ? got[at].dump() : std::string("none")) + " instead of " +
                           (at < baseline_.size() ? baseline_[at].dump() : std::string("none")));
  }
  return true;
}

void Soak::apply_graph_changes(std::mt19937_64& rng, int count) {
  for (int i = 0; i < count; ++i) ++changes_[graph_->change(rng)];
}

std::string Soak::apply_changes(std::mt19937_64& rng, int count) {
  std::string kinds;
  for (int i = 0; i < count; ++i) {
    const std::string kind = mail_->change(rng);
    ++changes_[kind];
    kinds += (kinds.empty() ? "" : ", ") + kind;
  }
  return kinds;
}

void Soak::sample() {
  auto s = soak::take_sample(program_->pid(), cache_file_);
  s.minutes = std::chrono::duration<double>(Clock::now() - began_).count() / 60;
  s.run = runs_;
  std::lock_guard lock(samples_mutex_);
  samples_.push_back(s);
}

void Soak::sampler() {
  auto next = Clock::now() + std::chrono::seconds(options_.sample_seconds);
  while (!stopping_) {
    std::this_thread::sleep_for(100ms);
    if (Clock::now() < next) continue;
    next += std::chrono::seconds(options_.sample_seconds);
    sample();
  }
}

int Soak::run() {
  began_ = Clock::now();
  if (!set_up()) {
    std::cerr << "soak: set-up failed; its files are in " << root_ << "\n";
    for (const auto& b : breaches_) std::cerr << "  at run " << b.run << ": " << b.what << "\n";
    return 2;
  }
  std::cout << "soak: seed " << options_.seed << ", program pid " << program_->pid() << ", files in " << root_
            << std::endl;
  sample();
  std::thread sampling([this] { sampler(); });
  const auto out_of_time = [&] {
    return options_.minutes > 0 &&
           std::chrono::duration<double>(Clock::now() - began_).count() / 60 >= options_.minutes;
  };
  while (!aborted_ && !interrupted && (options_.runs == 0 || runs_ < options_.runs) && !out_of_time()) {
    const std::uint64_t cycle = ++cycles_;
    std::seed_seq seq{options_.seed, cycle, std::uint64_t(7)};
    std::mt19937_64 rng(seq);
    apply_changes(rng, int(rng() % 3));
    // The Microsoft 365 mailbox's changes, from a generator of their own (the draws of the
    // others stay as they were before it came).
    std::seed_seq graph_seq{options_.seed, cycle, std::uint64_t(17)};
    std::mt19937_64 graph_rng(graph_seq);
    apply_graph_changes(graph_rng, int(graph_rng() % 3));

    // The faulty runs: all three at once, and the servers changing under them.
    mail_faults_.begin(options_.seed, cycle);
    portal_faults_.begin(options_.seed, cycle);
    graph_faults_.begin(options_.seed, cycle);
    graph_->begin(options_.seed, cycle);
    Run portal = start("portal", true, "citius_sync", portal_args());
    Run mail = start("mail", true, "email_sync", Json{{"accountId", account_}});
    Run graph = start("graph", true, "email_sync", Json{{"accountId", graph_account_}});
    const auto during_delay = std::chrono::milliseconds(rng() % 400);
    const int during_count = int(rng() % 3);
    std::mt19937_64 during_rng(rng());
    const int graph_during_count = int(graph_rng() % 2);
    std::mt19937_64 graph_during_rng(graph_rng());
    std::thread during([&] {
      std::this_thread::sleep_for(during_delay);
      apply_changes(during_rng, during_count);
      apply_graph_changes(graph_during_rng, graph_during_count);
    });
    // The full disk: drawn from a generator of its own, so that a soak without one (an
    // ordinary user's) draws every other fault and change of a seed as this one does. The
    // filler stays until the mail run has ended or its time is up, whichever comes first.
    std::seed_seq disk_seq{options_.seed, cycle, std::uint64_t(13)};
    std::mt19937_64 disk_rng(disk_seq);
    const bool full_disk = disk_ && disk_rng() % kFullDiskEvery == 0;
    const auto fill_delay = std::chrono::milliseconds(disk_rng() % 200);
    const auto fill_hold = std::chrono::milliseconds(200 + disk_rng() % 1300);
    std::mutex mail_end_mutex;
    std::condition_variable mail_end_changed;
    bool mail_ended = false;
    std::expected<std::uint64_t, std::string> filled = 0;
    std::uint64_t free_after_fill = 0, used_before_fill = 0;
    Clock::time_point full_at{};
    std::thread filling;
    if (full_disk) filling = std::thread([&] {
        std::unique_lock lock(mail_end_mutex);
        if (mail_end_changed.wait_for(lock, fill_delay, [&] { return mail_ended; })) return;
        used_before_fill = disk_->size() - disk_->free_bytes();
        filled = disk_->fill();
        full_at = Clock::now();
        free_after_fill = disk_->free_bytes();
        mail_end_changed.wait_for(lock, fill_hold, [&] { return mail_ended; });
        disk_->drain();
      });
    // The faults of a run are known once it has ended: wait with the longest bound first.
    portal.reply.wait_for(kCleanBound + kPerFault * 40);
    const std::uint64_t portal_drawn = portal_faults_.end();
    mail.reply.wait_for(kCleanBound + kPerFault * 40);
    const std::uint64_t mail_drawn = mail_faults_.end();
    graph.reply.wait_for(kCleanBound + kPerFault * 40);
    const std::uint64_t graph_drawn = graph_faults_.end() + graph_->end();
    std::optional<Clock::time_point> disk_full_at;
    if (filling.joinable()) {
      {
        std::lock_guard lock(mail_end_mutex);
        mail_ended = true;
      }
      mail_end_changed.notify_all();
      filling.join();
      most_used_ = std::max(most_used_, used_before_fill);
      if (!filled) {
        breach(runs_, "the soak could not fill the data folder's file system: " + filled.error());
      } else if (*filled > 0) {
        filler_bytes_ += *filled;
        most_free_after_fill_ = std::max(most_free_after_fill_, free_after_fill);
        disk_full_at = full_at;
      }
    }
    // A connection the program keeps for its next run carries no fault into it.
    mail_relay_->heal_all();
    portal_relay_->heal_all();
    graph_relay_->heal_all();
    during.join();
    if (!finish(portal, portal_drawn) || !finish(mail, mail_drawn, disk_full_at) ||
        !finish(graph, graph_drawn, disk_full_at))
      break;
    // A disk filled after both mail runs had replied met none.
    if (disk_full_at)
      ++(*disk_full_at < mail.outcome->at || *disk_full_at < graph.outcome->at ? changes_["full disk"] : fills_after_run_);

    // The clean runs: the portal's beside the mail runs that settle the mirrors.
    Run clean_portal = start("portal", false, "citius_sync", portal_args());
    const bool settled = settle_both();
    if (!clean_portal_against_baseline(clean_portal) || !settled) break;
    check_documents();
    // The soak's own memory stays flat too: the events judged and the portal's request log go.
    bridge_->forget_before(bridge_->event_count());
    fakeportal::FakePortal::instance().clear_requests();
    fakems::FakeMicrosoft::instance().clear_requests();
    if (program_->wait(0ms)) {
      breach(runs_, "the program ended, status " + std::to_string(*program_->wait(0ms)));
      aborted_ = true;
    }
    if (cycles_ % 50 == 0)
      std::cout << "soak: " << runs_ << " runs, " << breaches_.size() << " breaches, "
                << std::lround(std::chrono::duration<double>(Clock::now() - began_).count()) << " s" << std::endl;
  }
  stopping_ = true;
  sampling.join();
  if (!program_->wait(0ms)) sample();
  return report();
}

void print_curve(const std::vector<soak::Sample>& samples, const char* name, std::int64_t soak::Sample::*field,
                 std::uint64_t from_run) {
  if (samples.empty()) return;
  const auto& first = samples.front();
  const auto& middle = samples[samples.size() / 2];
  const auto& last = samples.back();
  std::printf("  %-14s first %9lld (run %5llu)  middle %9lld (run %5llu)  last %9lld (run %5llu)  slope %+.1f /1000 runs\n",
              name, (long long)(first.*field), (unsigned long long)first.run, (long long)(middle.*field),
              (unsigned long long)middle.run, (long long)(last.*field), (unsigned long long)last.run,
              soak::slope_per_1000_runs(samples, field, from_run));
}

int Soak::report() {
  const double seconds = std::chrono::duration<double>(Clock::now() - began_).count();
  std::vector<soak::Sample> samples;
  {
    std::lock_guard lock(samples_mutex_);
    samples = samples_;
  }
  const std::uint64_t runs = runs_;
  // The warm-up: the first 500 runs, or for a short soak the first half of its runs.
  const bool short_soak = runs < 600;
  const std::uint64_t warm_up = short_soak ? runs / 2 : 500;

  std::printf("\nsoak report (seed %llu)%s\n", (unsigned long long)options_.seed,
              interrupted ? ", interrupted" : "");
  std::printf("  runs %llu (faulty %llu, clean %llu) in %llu cycles, %.0f s, %.3f s per run\n",
              (unsigned long long)runs, (unsigned long long)faulty_runs_, (unsigned long long)clean_runs_,
              (unsigned long long)cycles_, seconds, runs ? seconds / double(runs) : 0.0);
  std::printf("  longest run: clean %.2f s, faulty %.2f s (bounds: %.1f s clean, plus %.1f s per fault)\n",
              longest_clean_, longest_faulty_, kCleanBound.count() / 1000.0, kPerFault.count() / 1000.0);
  for (const auto& [kind, time] : times_)
    std::printf("  %-20s %6llu runs, %.3f s each\n", kind.c_str(), (unsigned long long)time.first,
                time.second / double(std::max<std::uint64_t>(1, time.first)));
  std::printf("  connections: mail %llu, portal %llu, Microsoft %llu (%llu requests)\n",
              (unsigned long long)mail_relay_->accepted(), (unsigned long long)portal_relay_->accepted(),
              (unsigned long long)graph_relay_->accepted(), (unsigned long long)graph_->requests());
  std::printf("  faults by kind:\n");
  for (const auto* plan : {&mail_faults_, &portal_faults_, &graph_faults_})
    for (const auto& [kind, n] : plan->counts()) std::printf("    %-40s %llu\n", kind.c_str(), (unsigned long long)n);
  for (const auto& [kind, n] : graph_->counts()) std::printf("    %-40s %llu\n", kind.c_str(), (unsigned long long)n);
  std::printf("  server changes by kind:\n");
  for (const auto& [kind, n] : changes_) std::printf("    %-40s %llu\n", kind.c_str(), (unsigned long long)n);
  if (disk_) most_used_ = std::max(most_used_, disk_->size() - disk_->free_bytes());
  if (disk_)
    std::printf("  full disk: the data folder on a tmpfs of %llu KiB, filled %llu times during the faulty mail runs "
                "(%llu KiB of filler in all, at most %llu bytes free after a fill; the program's files took at most "
                "%llu KiB before one), %llu more times after both had replied\n",
                (unsigned long long)(disk_->size() >> 10), (unsigned long long)changes_["full disk"],
                (unsigned long long)(filler_bytes_ >> 10), (unsigned long long)most_free_after_fill_,
                (unsigned long long)(most_used_ >> 10), (unsigned long long)fills_after_run_);
  if (disk_) {
    std::printf("  faulty mail runs (IMAP and Graph) that met the full disk, by reply:\n");
    for (const auto& [text, n] : full_disk_outcomes_) std::printf("    %-60s %llu\n", text.c_str(), (unsigned long long)n);
  }
  else
    std::printf("  full disk: not injected (%s)\n", no_full_disk_.c_str());

  std::printf("  resources (%zu samples every %d s):\n", samples.size(), options_.sample_seconds);
  print_curve(samples, "RssAnon KiB", &soak::Sample::rss_anon_kib, warm_up);
  print_curve(samples, "RssFile KiB", &soak::Sample::rss_file_kib, warm_up);
  print_curve(samples, "threads", &soak::Sample::threads, warm_up);
  print_curve(samples, "open files", &soak::Sample::open_files, warm_up);
  print_curve(samples, "cache bytes", &soak::Sample::cache_bytes, warm_up);
  print_curve(samples, "live rows", &soak::Sample::live_rows, warm_up);
  print_curve(samples, "vanished rows", &soak::Sample::vanished_rows, warm_up);

  // Memory: flat within 10% from the end of the warm-up to the end.
  bool resources_ok = true;
  const auto base = std::find_if(samples.begin(), samples.end(), [&](const soak::Sample& s) { return s.run >= warm_up; });
  std::printf("  memory judged from run %llu (%s)\n", (unsigned long long)warm_up,
              short_soak ? "a short soak: the warm-up is its first half" : "the first 500 runs are the warm-up");
  if (base == samples.end() || base == samples.end() - 1) {
    std::printf("  memory: too few samples after the warm-up to judge\n");
  } else {
    const auto& last = samples.back();
    const double growth = double(last.rss_anon_kib - base->rss_anon_kib) / double(base->rss_anon_kib);
    std::printf("  RssAnon from %lld KiB (run %llu) to %lld KiB (run %llu): %+.1f%% (bound %+.0f%%)\n",
                (long long)base->rss_anon_kib, (unsigned long long)base->run, (long long)last.rss_anon_kib,
                (unsigned long long)last.run, growth * 100, kMemoryGrowth * 100);
    if (growth > kMemoryGrowth) {
      resources_ok = false;
      std::printf("  RESOURCE BREACH: resident memory grew past its bound\n");
    }
    if (last.open_files > base->open_files + 16 || last.threads > base->threads + 16) {
      resources_ok = false;
      std::printf("  RESOURCE BREACH: open files %lld -> %lld, threads %lld -> %lld\n", (long long)base->open_files,
                  (long long)last.open_files, (long long)base->threads, (long long)last.threads);
    }
  }
  if (!samples.empty() && samples.back().cache_bytes >= 0) {
    const auto& last = samples.back();
    const std::int64_t rows = std::max<std::int64_t>(0, last.live_rows) + std::max<std::int64_t>(0, last.vanished_rows);
    const std::int64_t bound = kCacheFixed + kCachePerRow * rows;
    std::printf("  cache file %lld bytes for %lld live and %lld vanished rows (bound %lld: 1 MiB + 16 KiB a row)\n",
                (long long)last.cache_bytes, (long long)last.live_rows, (long long)last.vanished_rows, (long long)bound);
    if (last.cache_bytes > bound) {
      resources_ok = false;
      std::printf("  RESOURCE BREACH: the cache file is larger than its rows account for\n");
    }
    // Proportional to the mail kept: the bytes per row may grow by half at most between the
    // end of the warm-up and the end.
    const auto kept = [](const soak::Sample& sample) {
      return std::max<std::int64_t>(0, sample.live_rows) + std::max<std::int64_t>(0, sample.vanished_rows);
    };
    if (base != samples.end() && base != samples.end() - 1 && base->cache_bytes > 0 && kept(*base) > 0 && rows > 0) {
      const double before = double(base->cache_bytes) / double(kept(*base));
      const double after = double(last.cache_bytes) / double(rows);
      std::printf("  cache bytes per kept row: %.0f at run %llu, %.0f at run %llu (bound: %.0f, half as much again)\n",
                  before, (unsigned long long)base->run, after, (unsigned long long)last.run, before * kCacheGrowth);
      if (after > before * kCacheGrowth) {
        resources_ok = false;
        std::printf("  RESOURCE BREACH: the cache file grows beyond the mail it keeps\n");
      }
    }
  }

  std::printf("  commands handed to the page again, the answer to its ask lost (not breaches): %llu\n",
              (unsigned long long)bridge_->given_again());
  std::printf("  clean runs that a limit ended, run again (not breaches): %zu\n", limit_notes_.size());
  for (const auto& n : limit_notes_) std::printf("    run %llu: %s\n", (unsigned long long)n.run, n.what.c_str());
  std::printf("  invariant breaches: %zu%s\n", breaches_.size(),
              breaches_.empty() ? "" : " (a replay draws the same faults and changes cycle by cycle; the timing of "
                                       "connections and of the changes during a run may differ)");
  for (const auto& b : breaches_)
    std::printf("    run %llu: %s\n      replay: scripts/soak --seed %llu --runs %llu\n", (unsigned long long)b.run,
                b.what.c_str(), (unsigned long long)options_.seed, (unsigned long long)b.run);
  const bool ok = breaches_.empty() && resources_ok;
  if (ok) {
    program_.reset();
    disk_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  } else {
    // The small file system goes with the soak's mount namespace: its files are copied out.
    if (disk_) disk_->copy_to(root_ / "data-on-small-disk");
    std::printf("  the program's log and files are kept in %s%s\n", root_.c_str(),
                disk_ ? " (the data folder's as data-on-small-disk)" : "");
  }
  std::printf("soak: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction action{};
  action.sa_handler = on_signal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  Soak soak(parse(argc, argv));
  // A failure of the soak itself (a server it drives that it could not change) still ends the
  // program and the servers it started, through the destructors.
  try {
    return soak.run();
  } catch (const std::exception& e) {
    std::cerr << "soak: stopped by an error of its own: " << e.what() << "\n";
    return 2;
  }
}
