// The program's resources as the soak samples them: resident memory (anonymous and file
// backed, from /proc/<pid>/status), threads, open files, and the mail cache's file size with
// the rows it holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace soak {

struct Sample {
  double minutes = 0;
  std::uint64_t run = 0;
  std::int64_t rss_anon_kib = -1, rss_file_kib = -1, threads = -1, open_files = -1;
  std::int64_t cache_bytes = -1;                 // the database with its write-ahead log
  std::int64_t live_rows = -1, vanished_rows = -1;  // messages listed, and kept as vanished
};

// One sample of process `pid`; `cache` is the mail cache's database file (may not exist yet).
Sample take_sample(pid_t pid, const std::filesystem::path& cache);

// A series' least-squares slope per 1000 runs, from the samples taken at or after `from_run`.
double slope_per_1000_runs(const std::vector<Sample>& samples, std::int64_t Sample::*field, std::uint64_t from_run);

}  // namespace soak
