// Processor time of the calling thread, for tests that compare the cost of a call on inputs of
// two sizes in one run (a ratio, never an absolute bound).
#pragma once

#include <chrono>
#include <ctime>
#include <functional>

namespace testsupport {

// The processor time of this thread: a call's own cost, whatever else the machine runs.
inline std::chrono::nanoseconds thread_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The processor time of one call of `work`, from as many calls as fill 40 ms.
inline double seconds_per_call(const std::function<void()>& work) {
  int calls = 0;
  const auto start = thread_time();
  std::chrono::nanoseconds spent{};
  do {
    work();
    ++calls;
    spent = thread_time() - start;
  } while (spent < std::chrono::milliseconds(40));
  return std::chrono::duration<double>(spent).count() / calls;
}

}  // namespace testsupport
