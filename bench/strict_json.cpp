// The strict JSON reader beside the library's plain reader on the same texts: 1 MB of small
// objects in an array, and one object of 16,000 keys. Rounds alternate between the two, so
// that both see the same machine; prints each one's median, the ratio and the load, and fails
// when a read fails or the strict reader takes more than 1.5 times the plain one.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds(const std::function<bool()>& read, bool& failed) {
  const auto start = std::chrono::steady_clock::now();
  if (!read()) failed = true;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::string small_objects = "[";
  for (int i = 0; small_objects.size() < 1'000'000; ++i)
    small_objects += fmt::format("{}{{\"id\":{},\"name\":\"n{}\",\"ok\":true}}", i ? "," : "", i, i);
  small_objects += "]";
  std::string many_keys = "{";
  for (int i = 0; i < 16'000; ++i) many_keys += fmt::format("{}\"key{}\":{}", i ? "," : "", i, i);
  many_keys += "}";

  const struct {
    const char* name;
    const std::string& text;
  } texts[] = {{"1 MB of small objects", small_objects}, {"one object of 16,000 keys", many_keys}};
  bool failed = false, too_slow = false;
  for (const auto& t : texts) {
    std::vector<double> strict, plain;
    for (int round = 0; round < 15; ++round) {
      strict.push_back(seconds([&] { return util::json::read_strict(t.text).has_value(); }, failed));
      plain.push_back(seconds([&] { return !util::Json::parse(t.text, nullptr, false).is_discarded(); }, failed));
    }
    double load[1] = {0};
    (void)getloadavg(load, 1);
    const double ratio = median(strict) / median(plain);
    fmt::print("{}: strict {:.2f} ms, plain {:.2f} ms, ratio {:.2f} (load {:.1f})\n", t.name, median(strict) * 1e3,
               median(plain) * 1e3, ratio, load[0]);
    if (ratio > 1.5) too_slow = true;
  }
  if (failed) std::fputs("a read failed\n", stderr);
  if (too_slow) std::fputs("the strict reader took more than 1.5 times the plain one\n", stderr);
  return failed || too_slow ? 1 : 0;
}
