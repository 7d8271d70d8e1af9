// The managed state of the mail commands, created empty at start-up: the one mail cache
// connection, the run gate and the Microsoft sign-ins waiting to become mailboxes.
//
// Each lock is a blocking mutex held for one synchronous step. When an exception escapes
// code that holds one, the lock is marked poisoned for the rest of the process and every
// later use fails with kPoisonedLock.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "email/cache.hpp"
#include "email/rules.hpp"
#include "email/secrets.hpp"
#include "runtime/app_handle.hpp"
#include "util/json.hpp"

namespace email {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// A value behind a blocking lock that a failed holder poisons for good.
template <class T>
class PoisonableLock {
 public:
  // Runs `step` (T& -> std::expected<R, std::string>) under the lock. A poisoned lock gives
  // kPoisonedLock and `step` does not run; an exception escaping `step` poisons the lock
  // and goes on to the caller.
  template <class Step>
  auto with(Step&& step) -> std::invoke_result_t<Step, T&> {
    std::lock_guard guard(mutex_);
    if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
    try {
      return std::forward<Step>(step)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

// A finished Microsoft sign-in that is not yet a mailbox; `secret` is always the Graph variant.
struct PendingGraph {
  std::string address;
  EmailSecret secret;
};

// One folder offered for selection.
struct MailboxFolderChoice {
  std::string id;
  std::string name;
  bool checked = false;
};

// With a saved selection, the choice is ticked exactly when the selection holds its id;
// without one it keeps the folder's default tick.
MailboxFolderChoice folder_choice(std::string id, std::string name, bool default_checked,
                                  const std::optional<std::vector<std::string>>& selection);

void to_json(util::Json& j, const MailboxFolderChoice& choice);

class EmailState {
 public:
  using PendingMap = std::unordered_map<std::string, PendingGraph>;

  // Opens nothing and touches no file.
  EmailState() = default;

  // Runs `op` (cache::Connection& -> std::expected<R, std::string>) on the one cache
  // connection, opening email.sqlite in the application's data folder first when it is not
  // open yet. Errors pass unchanged: kPoisonedLock, the folder resolver's text, the text of
  // cache::open (the next call tries again) or the operation's own.
  template <class Op>
  auto with_db(const runtime::AppHandle& app, Op&& op) -> std::invoke_result_t<Op, cache::Connection&> {
    return db_.with([&](std::optional<cache::Connection>& slot) -> std::invoke_result_t<Op, cache::Connection&> {
      if (!slot) {
        auto opened = open_cache(app);
        if (!opened) return std::unexpected(std::move(opened.error()));
        slot.emplace(std::move(*opened));
      }
      return std::forward<Op>(op)(*slot);
    });
  }

  // Runs `step` (PendingMap& -> std::expected<R, std::string>) on the pending sign-ins.
  template <class Step>
  auto with_pending(Step&& step) -> std::invoke_result_t<Step, PendingMap&> {
    return pending_.with(std::forward<Step>(step));
  }

  rules::RunGate& run_gate() { return run_gate_; }

 private:
  static cache::Result<cache::Connection> open_cache(const runtime::AppHandle& app);

  PoisonableLock<std::optional<cache::Connection>> db_;
  rules::RunGate run_gate_;
  PoisonableLock<PendingMap> pending_;
};

}  // namespace email

// The names the mail commands know these by.
namespace email::commands {
using email::EmailState;
using email::MailboxFolderChoice;
using email::PendingGraph;
}  // namespace email::commands
