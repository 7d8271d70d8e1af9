// The task runtime: one thread pool that runs every task command and the services' own
// work. A blocked network call occupies a worker, so the pool is generous.
#pragma once

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <utility>

namespace runtime {

class TaskPool {
 public:
  using Executor = asio::thread_pool::executor_type;
  using Strand = asio::strand<Executor>;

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

  // Waits for every queued job, then stops the workers.
  void join();

 private:
  asio::thread_pool pool_;
};

}  // namespace runtime
