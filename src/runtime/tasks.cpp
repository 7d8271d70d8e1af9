/*
 * Runs jobs on one asio pool, with a shortcut that hands a warm job straight to a worker asleep in
 * run_warm. The waiting flag, the one-job slot and the stop flag change only under warm_mutex_,
 * and at most one worker waits at a time.
 */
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

void TaskPool::join() {
  {
    std::lock_guard lock(warm_mutex_);
    stopping_ = true;
  }
  // Wakes the waiting worker so that the pool's join need not sit out kWarmWait.
  warm_arrived_.notify_all();
  pool_.join();
}

void TaskPool::post_serial(Job job) { asio::post(serial_, std::move(job)); }

void TaskPool::post_warm(Job job) {
  {
    std::unique_lock lock(warm_mutex_);
    if (warm_waiting_) {
      // Cleared by the poster, not the woken worker, so a second poster cannot overwrite the
      // filled slot.
      warm_waiting_ = false;
      warm_job_ = std::move(job);
      lock.unlock();
      warm_arrived_.notify_one();
      return;
    }
  }
  asio::post(pool_, [this, job = std::move(job)]() mutable { run_warm(std::move(job)); });
}

void TaskPool::run_warm(Job job) {
  for (;;) {
    job();
    job = nullptr;  // what the job holds goes now, not after the wait
    std::unique_lock lock(warm_mutex_);
    if (warm_waiting_ || warm_job_ || stopping_) return;  // another worker waits, or the pool stops
    warm_waiting_ = true;
    warm_arrived_.wait_for(lock, kWarmWait, [this] { return warm_job_ != nullptr || stopping_; });
    if (!warm_job_) {  // in vain: back to the pool
      warm_waiting_ = false;
      return;
    }
    job = std::exchange(warm_job_, nullptr);
  }
}

}  // namespace runtime
