// Cost of matching a command name, per call, beside the anchor of a hash map from the same
// names (std::unordered_map of string views, the usual way to look a name up): every name of
// the table in turn, an unknown name of a command's length, and a name too short to be one.
// Both sides run in interleaved rounds in this process; the allocations of each are counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/dispatcher.hpp"
#include "pair.hpp"

// Every allocation of the process is counted, so the benchmark shows that matching makes none.
static std::atomic<long> allocations{0};
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// g++ 12 takes the replaced pair for a mismatch; malloc and free are the pair here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using app::dispatcher::Command;

struct Lookups {
  std::vector<std::string> names;
  std::unordered_map<std::string_view, const Command*> map;

  Lookups() {
    for (const auto& c : app::dispatcher::commands()) names.emplace_back(c.name);
    for (const auto& c : app::dispatcher::commands()) map.emplace(c.name, &c);
  }
  const Command* hashed(std::string_view name) const {
    auto found = map.find(name);
    return found == map.end() ? nullptr : found->second;
  }
};

// One lookup of `name`, which must give `expected` (its command, or nothing).
template <class Find>
bench::Outcome look_up(Find find, const std::string& name, bool known) {
  const Command* found = find(name);
  benchmark::DoNotOptimize(found);
  if ((found != nullptr) != known || (found != nullptr && found->name != name))
    return std::unexpected("wrong answer for \"" + name + "\"");
  return {};
}

// A pair for one name, or for every name in turn when `name` is empty.
bench::Pair pair(const Lookups& lookups, std::string title, const std::string& name, bool known) {
  auto side = [&lookups, name, known](std::string side_name, auto find) {
    auto next = std::make_shared<std::size_t>(0);
    return bench::Side{std::move(side_name), [&lookups, name, known, find, next]() -> bench::Outcome {
                         if (!name.empty()) return look_up(find, name, known);
                         const auto& current = lookups.names[*next];
                         *next = (*next + 1) % lookups.names.size();
                         return look_up(find, current, true);
                       }};
  };
  return {std::move(title),
          side("hash map lookup (anchor)", [&lookups](std::string_view n) { return lookups.hashed(n); }),
          side("dispatcher::find", [](std::string_view n) { return app::dispatcher::find(n); })};
}

// Allocations of `calls` calls of each side of a pair.
void print_allocations(const bench::Pair& p, int calls) {
  for (const auto* side : {&p.anchor, &p.measured}) {
    const long before = allocations.load();
    for (int i = 0; i < calls; ++i) (void)side->call();
    std::printf("    allocations per call, %-30s %.3f\n", side->name.c_str(),
                static_cast<double>(allocations.load() - before) / calls);
  }
}

}  // namespace

int main() {
  const Lookups lookups;
  const std::vector<bench::Pair> pairs = {
      pair(lookups, "finding every command in turn", "", true),
      pair(lookups, "an unknown name of a command's length (email_list_messagez)", "email_list_messagez", false),
      pair(lookups, "a name shorter than any command (email_sy)", "email_sy", false),
  };
  int status = 0;
  for (const auto& p : pairs) {
    if (!bench::run_pair(p)) status = 1;
    print_allocations(p, 10'000);
  }
  return status;
}
