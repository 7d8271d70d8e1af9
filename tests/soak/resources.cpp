/*
 * Reads one Sample of a process from /proc and of its cache through SQLite, and turns a series of
 * samples into a growth rate. take_sample leaves minutes and run to the caller, and run must be
 * set before slope_per_1000_runs can place the sample. The slope leaves out negative values, which
 * mark a count that could not be read.
 */
#include "resources.hpp"

#include <sqlite3.h>

#include <fstream>
#include <sstream>

namespace soak {

namespace fs = std::filesystem;

namespace {

// The colon keeps a name from matching a longer one, and stoll skips the blanks and stops at the
// unit: "RssAnon:   1234 kB" gives 1234.
std::int64_t status_field(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1));
  return -1;
}

std::int64_t bytes_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : std::int64_t(size);
}

// The rows of the messages table, read through a read-only connection of our own (the
// program's database is in WAL mode, so a reader does not block it).
void count_rows(const fs::path& cache, Sample& sample) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(cache.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) - COALESCE(SUM(vanished), 0), COALESCE(SUM(vanished), 0) FROM messages",
                           -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      sample.live_rows = sqlite3_column_int64(stmt, 0);
      sample.vanished_rows = sqlite3_column_int64(stmt, 1);
    }
    sqlite3_finalize(stmt);
  }
  // Closed even after a failed open, since SQLite can hand out a handle then too.
  sqlite3_close(db);
}

}  // namespace

Sample take_sample(pid_t pid, const fs::path& cache) {
  Sample sample;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::ifstream in(proc / "status");
  const std::string status((std::istreambuf_iterator<char>(in)), {});
  sample.rss_anon_kib = status_field(status, "RssAnon");
  sample.rss_file_kib = status_field(status, "RssFile");
  sample.threads = status_field(status, "Threads");
  std::error_code ec;
  std::int64_t fds = 0;
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) ++fds;
  sample.open_files = ec ? -1 : fds;
  if (!cache.empty() && fs::exists(cache)) {
    sample.cache_bytes = bytes_of(cache) + bytes_of(cache.string() + "-wal");
    count_rows(cache, sample);
  }
  return sample;
}

// Runs 1000, 2000 and 3000 with values 10, 12 and 14 give the sums 6, 36, 14 and 76, so d is 6 and
// the slope (228 - 216) / 6 = 2.
double slope_per_1000_runs(const std::vector<Sample>& samples, std::int64_t Sample::*field, std::uint64_t from_run) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& s : samples) {
    if (s.run < from_run || s.*field < 0) continue;
    const double x = double(s.run) / 1000.0, y = double(s.*field);
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  // d is 0 when the samples share one run, where no slope exists.
  return n < 2 || d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

}  // namespace soak
