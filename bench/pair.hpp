// Benchmark pairs: a measured piece of work beside its anchor, timed in interleaved rounds
// in one process (so both sides see the same load, allocator and caches), printed as
// per-call figures, their ratio and the machine's load. A measured call that fails ends the
// pair, and the program's exit status says so.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// What one call of measured work gives back: nothing, or why it failed.
using Outcome = std::expected<void, std::string>;

struct Side {
  std::string name;
  std::function<Outcome()> call;
  // Untimed work before each call (taking back what the last call stored, say); may be empty.
  std::function<Outcome()> prepare = {};
};

struct Pair {
  std::string title;
  Side anchor;
  Side measured;
};

struct Options {
  int rounds = 11;
  // Each side's share of a round; the number of calls a round makes follows from it.
  std::chrono::milliseconds round_time{100};
};

// The one-minute load average and the number of processors, as "load 12.3 on 15 cores".
inline std::string load_text() {
  std::ifstream file("/proc/loadavg");
  double load = -1;
  file >> load;
  char text[64];
  std::snprintf(text, sizeof text, "load %.1f on %u cores", load, std::max(1u, std::thread::hardware_concurrency()));
  return text;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The per-round ratios measured / anchor, given side by side for each round.
inline std::vector<double> ratios(const std::vector<double>& measured, const std::vector<double>& anchor) {
  std::vector<double> out;
  for (std::size_t i = 0; i < measured.size() && i < anchor.size(); ++i)
    if (anchor[i] > 0) out.push_back(measured[i] / anchor[i]);
  return out;
}

// "ratio 1.07x (rounds 0.98x to 1.21x)": the median of the rounds' ratios and their range.
inline std::string ratio_text(const std::vector<double>& per_round) {
  if (per_round.empty()) return "ratio -";
  const auto [low, high] = std::minmax_element(per_round.begin(), per_round.end());
  char text[96];
  std::snprintf(text, sizeof text, "ratio %.2fx (rounds %.2fx to %.2fx)", median(per_round), *low, *high);
  return text;
}

namespace detail {

inline double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Timing {
  double wall = 0;  // seconds, summed over the timed calls
  double cpu = 0;
};

// Makes `calls` calls of one side. Without a preparing step the calls are timed as one
// batch, so that the clock's own cost stays out of quick calls; with one, each call is
// timed alone.
inline std::expected<Timing, std::string> run(const Side& side, int calls) {
  Timing total;
  auto failed = [&](const std::string& why) { return std::unexpected(side.name + ": " + why); };
  if (!side.prepare) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    for (int i = 0; i < calls; ++i)
      if (auto outcome = side.call(); !outcome) return failed(outcome.error());
    total.cpu = cpu_seconds() - cpu_start;
    total.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return total;
  }
  for (int i = 0; i < calls; ++i) {
    if (auto ready = side.prepare(); !ready) return failed("preparing failed: " + ready.error());
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    auto outcome = side.call();
    total.cpu += cpu_seconds() - cpu_start;
    total.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!outcome) return failed(outcome.error());
  }
  return total;
}

// The wall time of one call, after one call of warm-up, from batches that grow tenfold until
// one takes 10 ms (or a call is slow enough on its own).
inline std::expected<double, std::string> calibrate(const Side& side) {
  if (auto warm = run(side, 1); !warm) return std::unexpected(warm.error());
  for (int calls = 1;; calls *= 10) {
    auto t = run(side, calls);
    if (!t) return std::unexpected(t.error());
    if (t->wall >= 0.01 || calls >= 1'000'000) return t->wall / calls;
  }
}

inline std::string figure(double seconds) {
  char text[32];
  if (seconds >= 1e-3)
    std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
  else if (seconds >= 1e-6)
    std::snprintf(text, sizeof text, "%.3f us", seconds * 1e6);
  else
    std::snprintf(text, sizeof text, "%.2f ns", seconds * 1e9);
  return text;
}

}  // namespace detail

// Runs one pair: a warm-up of each side that also sizes the rounds, then `rounds` rounds in which both sides make
// the same number of calls, the anchor first in even rounds and the measured side first in
// odd ones. Prints per-call medians, the ratios (wall and CPU) and the load; returns false
// (after saying why) when a call of either side failed.
inline bool run_pair(const Pair& pair, const Options& options = {}) {
  std::printf("%s\n  %s at the start\n", pair.title.c_str(), load_text().c_str());
  auto fail = [&](const std::string& why) {
    std::printf("  FAILED: %s\n", why.c_str());
    std::fflush(stdout);
    return false;
  };
  // Warm-up, and the calls a round needs for the slower side to take its share.
  auto a = detail::calibrate(pair.anchor);
  if (!a) return fail(a.error());
  auto m = detail::calibrate(pair.measured);
  if (!m) return fail(m.error());
  const double slower = std::max({*a, *m, 1e-9});
  const int calls = std::clamp(static_cast<int>(std::chrono::duration<double>(options.round_time).count() / slower),
                               1, 100'000'000);

  std::vector<double> anchor_wall, anchor_cpu, measured_wall, measured_cpu;
  for (int round = 0; round < options.rounds; ++round) {
    detail::Timing timing[2];
    for (int k = 0; k < 2; ++k) {
      const bool anchor_now = (k == 0) == (round % 2 == 0);
      auto t = detail::run(anchor_now ? pair.anchor : pair.measured, calls);
      if (!t) return fail(t.error());
      timing[anchor_now ? 0 : 1] = *t;
    }
    anchor_wall.push_back(timing[0].wall / calls);
    anchor_cpu.push_back(timing[0].cpu / calls);
    measured_wall.push_back(timing[1].wall / calls);
    measured_cpu.push_back(timing[1].cpu / calls);
  }
  std::printf("  %d rounds of %d calls a side, per call (median of the rounds): wall, CPU\n", options.rounds, calls);
  std::printf("    %-44s %12s %12s\n", pair.anchor.name.c_str(), detail::figure(median(anchor_wall)).c_str(),
              detail::figure(median(anchor_cpu)).c_str());
  std::printf("    %-44s %12s %12s\n", pair.measured.name.c_str(), detail::figure(median(measured_wall)).c_str(),
              detail::figure(median(measured_cpu)).c_str());
  std::printf("  wall %s\n  CPU  %s\n  %s at the end\n", ratio_text(ratios(measured_wall, anchor_wall)).c_str(),
              ratio_text(ratios(measured_cpu, anchor_cpu)).c_str(), load_text().c_str());
  std::fflush(stdout);
  return true;
}

// Runs every pair; the exit status for main: 0 when every call of every pair succeeded.
inline int run_pairs(const std::vector<Pair>& pairs, const Options& options = {}) {
  bool ok = true;
  for (const auto& pair : pairs) ok = run_pair(pair, options) && ok;
  return ok ? 0 : 1;
}

}  // namespace bench
