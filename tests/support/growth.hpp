// How the cost of some work grows with the size of its input, for tests that must show that a
// parser or a matcher stays linear (or at most quadratic) without asserting an absolute time,
// which a slow build or a loaded machine would break.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>

namespace testsupport {

// The calling thread's processor time, which a busy machine's other work does not add to.
inline std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The time of work(2n) over the time of work(n), each the fastest of `rounds` runs, the two
// sizes taken in turn so that a change of load hits both alike. Linear work gives about 2,
// quadratic about 4. The times are the calling thread's processor time, so `work` must do its
// work on that thread; it should take at least a millisecond at size n to rise above the
// clock's noise.
inline double growth_ratio(const std::function<void(std::size_t)>& work, std::size_t n, int rounds = 5) {
  using Duration = std::chrono::nanoseconds;
  auto fastest_small = Duration::max();
  auto fastest_large = Duration::max();
  for (int round = 0; round < rounds; ++round) {
    for (const std::size_t size : {n, 2 * n}) {
      const auto start = thread_cpu_time();
      work(size);
      const auto took = thread_cpu_time() - start;
      auto& fastest = size == n ? fastest_small : fastest_large;
      fastest = std::min(fastest, took);
    }
  }
  return std::chrono::duration<double>(fastest_large) / std::chrono::duration<double>(std::max(fastest_small, Duration(1)));
}

}  // namespace testsupport
