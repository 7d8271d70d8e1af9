// A fake Graph on loopback for the Microsoft 365 roads of the commands, served with the
// Dovecot's certificate (whose CA the test trusts), and Graph mailboxes committed from a
// sign-in parked in the pending map (the keychain is real).
#pragma once

#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "email/oauth.hpp"
#include "loopback_server.hpp"
#include "platform/settings.hpp"
#include "mailbox_test.hpp"

namespace synctest {

// The folder listing of a mailbox with one folder, folder-1 "Inbox"; false for any other
// target.
inline bool one_folder(const std::string& target, httplib::Response& res) {
  if (target == "/v1.0/me/mailFolders?$top=100&$select=id,displayName,wellKnownName")
    res.set_content(R"({"value":[{"id":"folder-1","displayName":"Inbox"}]})", "application/json");
  else if (target.find("/childFolders") != std::string::npos)
    res.set_content(R"({"value":[]})", "application/json");
  else
    return false;
  return true;
}

class GraphMailbox : public synctest::MailboxTest {
 protected:
  // `workers`: the task pool's threads, as for MailboxTest.
  explicit GraphMailbox(std::size_t workers = 1)
      : MailboxTest(workers), graph_(server->cert_file().c_str(), server->key_file().c_str()) {
    graph_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      targets_.push_back(req.target);
      if (answer_) return answer_(req, res);
      res.status = 500;
    });
    const int port = testsupport::serve_on_loopback(graph_, listener_);
    if (port <= 0) throw std::runtime_error("fake Graph: cannot bind a loopback port");
    origin_ = "https://localhost:" + std::to_string(port);
    ::setenv("TAVRINCO_MS_GRAPH_ORIGIN", origin_.c_str(), 1);
    platform::reread_settings_for_tests();
  }
  ~GraphMailbox() override {
    graph_.stop();
    listener_.join();
    ::unsetenv("TAVRINCO_MS_GRAPH_ORIGIN");
    platform::reread_settings_for_tests();
  }

  void answer(httplib::Server::Handler handler) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(handler);
  }

  // A finished sign-in waiting in the pending map; its token stays fresh for an hour.
  email::secrets::Graph park(const std::string& key, const std::string& address) {
    const email::secrets::Graph secret{"refresh-" + key, "access-" + key, email::graph::now_seconds() + 3600};
    EXPECT_TRUE(state().with_pending([&](email::EmailState::PendingMap& m) -> std::expected<void, std::string> {
      m.insert_or_assign(key, email::PendingGraph{address, secret});
      return {};
    }));
    return secret;
  }

  Json graph_commit(std::optional<std::string> id, std::optional<std::string> pending) {
    Json args = commit_args(id);
    args["provider"] = "graph";
    args["pendingId"] = pending ? Json(*pending) : Json();
    args["address"] = "ignored@example.pt";
    args["folderIds"] = Json::array({"folder-1"});
    return args;
  }

  const std::string& origin() const { return origin_; }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

  std::string create_graph(const std::string& address) {
    park("p", address);
    return create(graph_commit(std::nullopt, std::string("p")));
  }

 private:
  httplib::SSLServer graph_;
  std::thread listener_;
  std::mutex mutex_;
  httplib::Server::Handler answer_;
  std::vector<std::string> targets_;
  std::string origin_;
};

}  // namespace synctest
