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

}  // namespace runtime
