// Cost of matching a command name, per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"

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

void report_allocations(benchmark::State& state, long before) {
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_FindEveryCommand(benchmark::State& state) {
  std::vector<std::string> names;
  for (const auto& c : app::dispatcher::commands()) names.emplace_back(c.name);
  std::size_t i = 0;
  long before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(app::dispatcher::find(names[i]));
    i = (i + 1) % names.size();
  }
  report_allocations(state, before);
}
BENCHMARK(BM_FindEveryCommand);

void BM_FindUnknownSameLength(benchmark::State& state) {
  const std::string name = "email_list_messagez";
  long before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(app::dispatcher::find(name));
  report_allocations(state, before);
}
BENCHMARK(BM_FindUnknownSameLength);

void BM_FindOutOfRangeLength(benchmark::State& state) {
  const std::string name = "email_sy";
  long before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(app::dispatcher::find(name));
  report_allocations(state, before);
}
BENCHMARK(BM_FindOutOfRangeLength);

}  // namespace

BENCHMARK_MAIN();
