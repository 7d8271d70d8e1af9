#include "runtime/tasks.hpp"

#include <algorithm>
#include <thread>

namespace runtime {

namespace {
std::size_t pool_size(std::size_t requested) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(8, 2 * std::max(1u, std::thread::hardware_concurrency()));
}
}  // namespace

TaskPool::TaskPool(std::size_t threads) : pool_(pool_size(threads)) {}

TaskPool::~TaskPool() { join(); }

void TaskPool::join() { pool_.join(); }

void TaskPool::post_serial(Job job) { asio::post(serial_, std::move(job)); }

void TaskPool::post_warm(Job job) {
  int expected = waiting;
  if (warm_state_.compare_exchange_strong(expected, claimed, std::memory_order_acq_rel)) {
    warm_job_ = std::move(job);
    warm_state_.store(filled, std::memory_order_release);
    return;
  }
  asio::post(pool_, [this, job = std::move(job)]() mutable { run_warm(std::move(job)); });
}

void TaskPool::run_warm(Job job) {
  for (;;) {
    job();
    job = nullptr;  // what the job holds goes now, not after the wait
    int expected = idle;
    if (!warm_state_.compare_exchange_strong(expected, waiting, std::memory_order_acq_rel)) return;  // one waits
    const auto until = std::chrono::steady_clock::now() + kWarmWait;
    for (;;) {
      const int state = warm_state_.load(std::memory_order_acquire);
      if (state == filled) break;
      if (state == waiting && std::chrono::steady_clock::now() >= until) {
        expected = waiting;
        if (warm_state_.compare_exchange_strong(expected, idle, std::memory_order_acq_rel)) return;
        continue;  // a poster claimed the hand-over meanwhile: its job is on the way
      }
      std::this_thread::yield();
    }
    job = std::exchange(warm_job_, nullptr);
    warm_state_.store(idle, std::memory_order_release);
  }
}

}  // namespace runtime
