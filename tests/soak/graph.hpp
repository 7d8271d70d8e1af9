// The soak's Microsoft 365 mailbox: the fake Microsoft endpoints playing the identity platform
// (the code exchange of a sign-in) and Graph for one mailbox of two folders, with the delta
// query the program mirrors it through (pages of 10, as Graph's own, with next and delta links),
// the messages it holds as the soak knows them, and the changes another client would make (new
// mail, deletions). Requests get faults drawn from a seed while a faulty run is at work: HTTP
// 429 (with a Retry-After of a second), 500, and 410 for a request that carries a link: the
// folder's links given so far expire for good, as Graph's do when it drops a sync state, and the
// program must start the folder's delta pass over.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <httplib.h>

namespace soak {

class GraphMailbox {
 public:
  static inline const std::vector<std::pair<std::string, std::string>> kFolders{{"folder-inbox", "Inbox"},
                                                                                {"folder-archive", "Archive"}};
  static constexpr const char* kAddress = "graph@example.pt";

  // `origin`: the one the program reaches Graph at (the links it is given start with it).
  explicit GraphMailbox(std::string origin);

  // Answers one request as Microsoft would (installed as the fake Microsoft's handler).
  void serve(const httplib::Request& req, httplib::Response& res);

  // Adds `count` new messages to a folder (by its display name).
  void add(const std::string& folder, int count);
  // One change drawn from `rng`; gives its kind ("graph new mail", "graph new mail over the
  // budget", "graph deletion").
  std::string change(std::mt19937_64& rng);
  // "folder/subject" of every message the mailbox holds.
  std::multiset<std::string> expected() const;

  // Request faults from now on, drawn from the generator of (seed, cycle); end() stops them
  // and gives the number drawn since begin().
  void begin(std::uint64_t seed, std::uint64_t cycle);
  std::uint64_t end();
  std::map<std::string, std::uint64_t> counts() const;
  std::uint64_t requests() const;

 private:
  struct Message {
    std::string id, folder, subject, raw, received;
  };
  struct Change {
    std::uint64_t seq;
    std::string id;
    bool removed;
  };
  // A fault in place of the answer, or false.
  bool fault(const httplib::Request& req, httplib::Response& res);
  void delta(const std::string& folder_id, const httplib::Request& req, httplib::Response& res);
  void add_locked(const std::string& folder, int count);

  const std::string origin_;
  mutable std::mutex mutex_;
  std::map<std::string, Message> messages_;          // by id
  std::map<std::string, std::vector<Change>> log_;   // by folder id, oldest first
  std::map<std::string, std::uint64_t> epochs_;      // by folder id: a 410 begins the next
  std::uint64_t seq_ = 0, next_ = 1, requests_ = 0;
  bool faults_on_ = false;
  std::mt19937_64 rng_;
  std::uint64_t drawn_ = 0;
  std::map<std::string, std::uint64_t> counts_;
};

}  // namespace soak
