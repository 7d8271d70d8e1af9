// A benchmark pair measured honestly: the two sides in one process (one allocator), their
// rounds interleaved so that a change of load falls on both, the medians and their ratio
// printed with the load, and a failed measured call failing the program.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace benchpair {

// The one-minute load average, as /proc/loadavg gives it.
inline std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

// Ends the program with a failure: a benchmark whose measured call fails must not pass.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  std::exit(1);
}

struct Outcome {
  double ours_ms = 0;
  double anchor_ms = 0;
  double ratio() const { return anchor_ms > 0 ? ours_ms / anchor_ms : 0; }
};

inline double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

// Runs `rounds` rounds, each timing `ours` and then `anchor` (in alternating order from
// round to round), and prints the medians, their ratio and the load under `name`.
inline Outcome interleaved(const std::string& name, int rounds, const std::function<void()>& ours,
                           const std::function<void()>& anchor) {
  using Clock = std::chrono::steady_clock;
  auto time = [](const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  std::vector<double> a, b;
  const std::string load_before = load();
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      a.push_back(time(ours));
      b.push_back(time(anchor));
    } else {
      b.push_back(time(anchor));
      a.push_back(time(ours));
    }
  }
  Outcome out{median(a), median(b)};
  std::printf("%s: ours %.3f ms, anchor %.3f ms, ratio %.2fx (median of %d interleaved rounds; load %s then %s)\n",
              name.c_str(), out.ours_ms, out.anchor_ms, out.ratio(), rounds, load_before.c_str(), load().c_str());
  std::fflush(stdout);
  return out;
}

}  // namespace benchpair
