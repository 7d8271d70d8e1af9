// The task runtime: one thread pool that runs every task command and the services' own
// work. A blocked network call occupies a worker, so the pool is generous.
#pragma once

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>

namespace runtime {

class TaskPool {
 public:
  using Executor = asio::thread_pool::executor_type;
  using Strand = asio::strand<Executor>;
  using Job = std::move_only_function<void()>;

  // How long a worker that has just finished a warm job waits (asleep) for the next one
  // before it serves the pool again.
  static constexpr auto kWarmWait = std::chrono::milliseconds(20);

  // threads 0: max(8, 2 x hardware threads).
  explicit TaskPool(std::size_t threads = 0);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  Executor executor() { return pool_.get_executor(); }
  // A FIFO serial queue on the pool: one of its jobs runs at a time, and a queued job
  // occupies no worker while it waits.
  Strand make_strand() { return asio::make_strand(pool_); }

  template <class F>
  void post(F&& job) {
    asio::post(pool_, std::forward<F>(job));
  }

  // Like post, for the commands the page calls one after another: a worker that finishes
  // such a job waits, blocked, for up to kWarmWait, and the next warm job goes straight to
  // it: the worker that ran the last call (its processor and caches still warm) takes the
  // next, rather than the pool's longest idle one. Without a waiting worker the job goes to
  // the pool as with post.
  void post_warm(Job job);

  // Runs `job` on the pool after every job posted here before it has ended, one at a time, in
  // the order posted (the pool's own serial queue).
  void post_serial(Job job);

  // Waits for every queued job, then stops the workers.
  void join();

 private:
  void run_warm(Job job);

  // The hand-over between the one waiting worker and a poster, under warm_mutex_.
  std::mutex warm_mutex_;
  std::condition_variable warm_arrived_;
  bool warm_waiting_ = false;  // a worker waits and no job has been handed to it yet
  bool stopping_ = false;
  Job warm_job_;
  // Last, so that its workers stop before the hand-over they use goes.
  asio::thread_pool pool_;
  Strand serial_{asio::make_strand(pool_)};
};

}  // namespace runtime
