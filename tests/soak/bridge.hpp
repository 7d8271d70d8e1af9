// The soak's side of the page: the page's server on the development port. It hands the page
// the commands to invoke, one per "/next", takes their outcomes from "/reply", and keeps the
// events the page forwards, in the order the program sent them. Every command has an id, and
// the page's next ask names the last one it took.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/json.hpp"

namespace soak {

struct Reply {
  bool ok = false;
  util::Json value;
  std::string error;
  std::chrono::steady_clock::time_point at;  // when it came
};

struct Command {
  std::int64_t id = 0;
  util::Json json;
  int given = 0;  // how many answers to "/next" carried it
};

struct Event {
  std::string name;
  util::Json payload;
  std::chrono::steady_clock::time_point received;
};

class Bridge {
 public:
  // Serves `page` at "/" on 127.0.0.1:`port`.
  Bridge(int port, std::string page);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  bool listening() const { return listening_; }

  // The page has registered its listeners; its failure text when it could not.
  std::optional<std::string> wait_ready(std::chrono::milliseconds timeout);
  // Queues a command for the page; the future holds its outcome and `id` (when given) its id.
  std::future<Reply> invoke(const std::string& key, util::Json args, std::int64_t* id = nullptr);
  // Whether the page has taken the command of that id.
  bool taken(std::int64_t id);
  // How many commands were handed to the page a second time, their first answer lost.
  std::uint64_t given_again();

  // The events received so far.
  std::size_t event_count();
  std::vector<Event> events_from(std::size_t index);
  // Waits until `done` holds for the events from `index` on, or `timeout` has passed.
  bool wait_events(std::size_t index, const std::function<bool(const std::vector<Event>&)>& done,
                   std::chrono::milliseconds timeout);
  // Drops the events before `index` (they have been judged), keeping the numbering.
  void forget_before(std::size_t index);

 private:
  httplib::Server server_;
  std::thread thread_;
  bool listening_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::string ready_failure_;
  std::int64_t next_id_ = 1;
  std::deque<Command> commands_;
  std::int64_t taken_ = 0;
  std::uint64_t given_again_ = 0;
  std::int64_t last_seq_ = -1;
  std::map<std::int64_t, std::promise<Reply>> waiting_;
  std::size_t first_kept_ = 0;  // the number of the first event in events_
  std::vector<Event> events_;
  bool stopping_ = false;
};

}  // namespace soak
