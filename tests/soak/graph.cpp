#include "graph.hpp"

#include <time.h>

#include <algorithm>
#include <functional>

#include "dovecot.hpp"
#include "util/json.hpp"

namespace soak {

namespace {

using util::Json;

constexpr std::size_t kPageSize = 45;  // more than a run's budget of 40, so that runs cut pages short
constexpr const char* kAccessToken = "soak-access-token";

// The receive time of the n-th message: a minute after the one before.
std::string received_time(std::uint64_t n) {
  const time_t at = time_t(1'780'000'000) + time_t(n) * 60;
  tm parts{};
  ::gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The value of `name` in a query ("...?a=1&b=2"), or "".
std::string query_value(const std::string& target, const std::string& name) {
  const auto query = target.find('?');
  if (query == std::string::npos) return "";
  std::size_t at = query + 1;
  while (at < target.size()) {
    const auto end = std::min(target.find('&', at), target.size());
    const std::string pair = target.substr(at, end - at);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

std::vector<std::uint64_t> numbers(const std::string& text) {
  std::vector<std::uint64_t> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto end = std::min(text.find('.', at), text.size());
    try {
      out.push_back(std::stoull(text.substr(at, end - at)));
    } catch (const std::logic_error&) {
      return {};
    }
    at = end + 1;
  }
  return out;
}

}  // namespace

GraphMailbox::GraphMailbox(std::string origin) : origin_(std::move(origin)) {
  for (const auto& [id, name] : kFolders) log_[id], epochs_[id];
}

void GraphMailbox::add_locked(const std::string& folder, int count) {
  std::string folder_id;
  for (const auto& [id, name] : kFolders)
    if (name == folder) folder_id = id;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t n = next_++;
    const std::string id = "graph-" + std::to_string(n);
    const std::string subject = "graph " + std::to_string(n);
    messages_[id] = Message{id, folder_id, subject,
                            testsupport::test_message(id + "@soak.example", "rui@example.pt", subject), received_time(n)};
    log_[folder_id].push_back({++seq_, id, false});
  }
}

void GraphMailbox::add(const std::string& folder, int count) {
  std::lock_guard lock(mutex_);
  add_locked(folder, count);
}

std::string GraphMailbox::change(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> percent(0, 99);
  std::lock_guard lock(mutex_);
  const std::size_t now = messages_.size();
  int roll = percent(rng);
  if (now > 150 && roll < 50) roll = 50 + roll % 50;  // fuller, it loses more than it gets
  if (now < 10) roll %= 50;
  if (roll < 43) {
    add_locked(kFolders[std::size_t(percent(rng)) % kFolders.size()].second, 1 + percent(rng) % 5);
    return "graph new mail";
  }
  if (roll < 50) {
    add_locked("Inbox", 41 + percent(rng) % 10);
    return "graph new mail over the budget";
  }
  if (messages_.empty()) return "graph none (an empty mailbox)";
  auto it = messages_.begin();
  std::advance(it, long(rng() % messages_.size()));
  log_[it->second.folder].push_back({++seq_, it->first, true});
  messages_.erase(it);
  return "graph deletion";
}

std::multiset<std::string> GraphMailbox::expected() const {
  std::lock_guard lock(mutex_);
  std::multiset<std::string> out;
  for (const auto& [id, m] : messages_)
    for (const auto& [folder_id, name] : kFolders)
      if (folder_id == m.folder) out.insert(name + "/" + m.subject);
  return out;
}

void GraphMailbox::begin(std::uint64_t seed, std::uint64_t cycle) {
  std::lock_guard lock(mutex_);
  std::seed_seq seq{seed, cycle, std::uint64_t(std::hash<std::string>{}("graph requests"))};
  rng_.seed(seq);
  faults_on_ = true;
  drawn_ = 0;
}

std::uint64_t GraphMailbox::end() {
  std::lock_guard lock(mutex_);
  faults_on_ = false;
  return drawn_;
}

std::map<std::string, std::uint64_t> GraphMailbox::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::uint64_t GraphMailbox::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool GraphMailbox::fault(const httplib::Request& req, httplib::Response& res) {
  if (!faults_on_) return false;
  std::uniform_real_distribution<double> share(0, 1);
  if (share(rng_) >= 0.1) return false;
  // A link of a folder's delta pass; its 410 ends every link of the folder given so far.
  std::string folder;
  if ((req.target.find("$skiptoken=") != std::string::npos || req.target.find("$deltatoken=") != std::string::npos) &&
      req.path.starts_with("/v1.0/me/mailFolders/") && req.path.ends_with("/messages/delta"))
    folder = req.path.substr(21, req.path.size() - 21 - 15);
  const auto count = [&](const std::string& kind) {
    ++drawn_;
    ++counts_["graph " + kind];
  };
  switch (rng_() % 3) {
    case 0:
      count("HTTP 500");
      res.status = 500;
      res.set_content(R"({"error":{"code":"InternalServerError"}})", "application/json");
      return true;
    case 1:
      if (epochs_.contains(folder)) {
        count("HTTP 410 (the delta starts over)");
        ++epochs_[folder];
        res.status = 410;
        res.set_content(R"({"error":{"code":"SyncStateNotFound"}})", "application/json");
        return true;
      }
      [[fallthrough]];
    default:
      count("HTTP 429");
      res.status = 429;
      res.set_header("Retry-After", "1");
      res.set_content(R"({"error":{"code":"ApplicationThrottled"}})", "application/json");
      return true;
  }
}

void GraphMailbox::serve(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  ++requests_;
  const std::string& target = req.target;
  if (req.method == "POST" && req.path == "/common/oauth2/v2.0/token") {
    res.set_content(std::string(R"({"access_token":")") + kAccessToken +
                        R"(","refresh_token":"soak-refresh-token","expires_in":3600})",
                    "application/json");
    return;
  }
  if (req.get_header_value("Authorization") != std::string("Bearer ") + kAccessToken) {
    res.status = 401;
    return;
  }
  if (fault(req, res)) return;
  if (target == "/v1.0/me?$select=mail,userPrincipalName") {
    res.set_content(Json{{"mail", kAddress}, {"userPrincipalName", kAddress}}.dump(), "application/json");
  } else if (target.starts_with("/v1.0/me/mailFolders?")) {
    Json folders = Json::array();
    for (const auto& [id, name] : kFolders) folders.push_back(Json{{"id", id}, {"displayName", name}});
    res.set_content(Json{{"value", folders}}.dump(), "application/json");
  } else if (target.find("/childFolders") != std::string::npos) {
    res.set_content(R"({"value":[]})", "application/json");
  } else if (target.starts_with("/v1.0/me/messages/") && target.ends_with("/$value")) {
    const std::string id = target.substr(18, target.size() - 18 - 7);
    const auto it = messages_.find(id);
    if (it == messages_.end()) {
      res.status = 404;
      res.set_content(R"({"error":{"code":"ErrorItemNotFound"}})", "application/json");
      return;
    }
    res.set_content(it->second.raw, "message/rfc822");
  } else if (target.starts_with("/v1.0/me/mailFolders/") && req.path.ends_with("/messages/delta")) {
    const std::string folder = req.path.substr(21, req.path.size() - 21 - 15);
    if (!log_.contains(folder)) {
      res.status = 404;
      return;
    }
    delta(folder, req, res);
  } else {
    res.status = 404;
  }
}

// A delta pass over one folder: without a token, every message the folder held at the pass's
// start (a snapshot at a point of the change log); with a delta token, the changes since it,
// each message by its last change. Pages of 10, each after the first by its skip token (the
// pass's points in the log and its offset), the last with the delta token of its end. A message
// listed that is gone by now is listed as removed, so that no page names one that cannot be
// downloaded any more (it would stop every later run on the same page).
void GraphMailbox::delta(const std::string& folder, const httplib::Request& req, httplib::Response& res) {
  const std::string skip = query_value(req.target, "$skiptoken"), delta_token = query_value(req.target, "$deltatoken");
  // Each link names the folder's epoch it was given in; one of an earlier epoch has expired,
  // as Graph's do once their sync state is gone: the client must start the pass over.
  const std::uint64_t epoch = epochs_[folder];
  const auto expired = [&](std::uint64_t given_in) {
    if (given_in == epoch) return false;
    res.status = 410;
    res.set_content(R"({"error":{"code":"SyncStateNotFound"}})", "application/json");
    return true;
  };
  // from: the pass's start (0 for a full pass); to: its end; offset: its first item.
  std::uint64_t from = 0, to = seq_, offset = 0;
  bool full = true;
  if (!skip.empty()) {
    const auto n = numbers(skip);
    if (n.size() != 5 || n[2] > seq_ || n[3] > seq_) return void(res.status = 400);
    if (expired(n[0])) return;
    full = n[1] == 0;
    from = n[2], to = n[3], offset = n[4];
  } else if (!delta_token.empty()) {
    const auto n = numbers(delta_token);
    if (n.size() != 2 || n[1] > seq_) return void(res.status = 400);
    if (expired(n[0])) return;
    full = false;
    from = n[1];
  }
  // The folder's messages by their last change in (from, to], in the order of those changes.
  std::map<std::string, Change> last;
  for (const Change& c : log_[folder])
    if ((full || c.seq > from) && c.seq <= to) last[c.id] = c;
  std::vector<Change> items;
  for (const auto& [id, c] : last)
    if (!full || !c.removed) items.push_back(c);
  std::ranges::sort(items, {}, &Change::seq);
  if (full) std::ranges::reverse(items);  // newest first, as a first pass lists them

  Json value = Json::array();
  for (std::size_t i = offset; i < items.size() && i < offset + kPageSize; ++i) {
    const auto live = messages_.find(items[i].id);
    if (items[i].removed || live == messages_.end())
      value.push_back(Json{{"id", items[i].id}, {"@removed", Json{{"reason", "deleted"}}}});
    else
      value.push_back(Json{{"id", items[i].id}, {"receivedDateTime", live->second.received}});
  }
  const std::string base = origin_ + "/v1.0/me/mailFolders/" + folder + "/messages/delta?";
  Json page{{"value", value}};
  if (offset + kPageSize < items.size())
    page["@odata.nextLink"] = base + "$skiptoken=" + std::to_string(epoch) + "." + (full ? "0" : "1") + "." +
                              std::to_string(from) + "." + std::to_string(to) + "." + std::to_string(offset + kPageSize);
  else
    page["@odata.deltaLink"] = base + "$deltatoken=" + std::to_string(epoch) + "." + std::to_string(to);
  res.set_content(page.dump(), "application/json");
}

}  // namespace soak
