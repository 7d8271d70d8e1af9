// Where a service's blocking work runs. The GTK main thread must never wait on a disk, so the
// services that touch files hand that work to the task pool, and what must run on the main
// thread again (GLib sources, the reply to a call that touches a main-thread object) comes back
// through the main loop. Without a pool, as in tests that call the services directly, all of it
// runs in place, at once.
#pragma once

#include <functional>
#include <memory>

#include "runtime/tasks.hpp"

namespace shell::services {

class Offload {
 public:
  using Job = runtime::TaskPool::Job;

  // Everything in place.
  Offload() = default;
  // Work on `pool`, which must outlive every job handed to it; back on the main loop of the
  // process's default main context.
  explicit Offload(runtime::TaskPool& pool);

  // Runs `job` on the pool, beside other work.
  void work(Job job) const;
  // Runs `job` on the pool after every job handed here before it has ended, one at a time.
  void serial(Job job) const;
  // Runs `job` on the main thread.
  void main(Job job) const;

  bool in_place() const { return pool_ == nullptr; }

 private:
  runtime::TaskPool* pool_ = nullptr;
  std::shared_ptr<runtime::TaskPool::Strand> strand_;
};

}  // namespace shell::services
