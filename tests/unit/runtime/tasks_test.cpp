#include "runtime/tasks.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/slowdown.hpp"

namespace {

using namespace std::chrono_literals;

// Waits until `done` holds, up to `limit`.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit * testsupport::kSlowdown;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// With one worker, the pool runs its queue in order; a warm job posted while the worker waits
// for one overtakes a job queued on the pool before it. A late test thread misses the wait,
// so the case tries a few times.
TEST(TaskPool, AWarmJobGoesToTheWorkerWaitingForOneAheadOfThePoolsQueue) {
  runtime::TaskPool pool(1);
  bool overtook = false;
  for (int attempt = 0; attempt < 200 && !overtook; ++attempt) {
    std::promise<void> first_done;
    pool.post_warm([&] { first_done.set_value(); });
    first_done.get_future().wait();
    std::mutex mutex;
    std::vector<char> order;
    std::atomic<int> ran{0};
    pool.post([&] {
      std::lock_guard lock(mutex);
      order.push_back('q');
      ++ran;
    });
    pool.post_warm([&] {
      std::lock_guard lock(mutex);
      order.push_back('w');
      ++ran;
    });
    ASSERT_TRUE(wait_until([&] { return ran == 2; }, 2000ms));
    std::lock_guard lock(mutex);
    overtook = order == std::vector<char>{'w', 'q'};
  }
  EXPECT_TRUE(overtook);
}

// A worker that waited in vain goes back to the pool: the pool's own jobs still run, and
// the pool stops promptly.
TEST(TaskPool, AWorkerThatWaitedInVainServesThePoolAgain) {
  auto pool = std::make_unique<runtime::TaskPool>(1);
  std::atomic<bool> warm{false};
  pool->post_warm([&] { warm = true; });
  ASSERT_TRUE(wait_until([&] { return warm.load(); }, 1000ms));
  std::this_thread::sleep_for(runtime::TaskPool::kWarmWait * 20);
  std::atomic<bool> queued{false};
  pool->post([&] { queued = true; });
  EXPECT_TRUE(wait_until([&] { return queued.load(); }, 1000ms));
  pool->post_warm([] {});
  const auto start = std::chrono::steady_clock::now();
  pool.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms * testsupport::kSlowdown);
}

// A worker waiting for a warm job sleeps: while it waits, the process uses next to no CPU
// (a waiting loop that yields or spins would use about as much as the time it waits).
TEST(TaskPool, AWorkerWaitingForAWarmJobUsesNoProcessor) {
  runtime::TaskPool pool(1);
  std::promise<void> done;
  pool.post_warm([&] { done.set_value(); });
  done.get_future().wait();
  const auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto wall_start = std::chrono::steady_clock::now();
  const auto cpu_start = cpu();
  std::this_thread::sleep_for(runtime::TaskPool::kWarmWait / 2);
  const auto used = cpu() - cpu_start;
  const auto waited = std::chrono::steady_clock::now() - wall_start;
  EXPECT_LT(used * 4, waited) << "the waiting worker used the processor";
}

// Many posters at once, some warm and some not: every job runs, and runs once.
TEST(TaskPool, JobsPostedFromManyThreadsEachRunOnce) {
  constexpr int kPosters = 4;
  constexpr int kEach = 3000;
  std::vector<std::atomic<int>> runs(kPosters * kEach);
  std::atomic<int> total{0};
  {
    runtime::TaskPool pool(3);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
      posters.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          const int index = p * kEach + i;
          auto job = [&, index] {
            runs[index].fetch_add(1);
            total.fetch_add(1);
          };
          if (i % 5 == 4)
            pool.post(job);
          else
            pool.post_warm(job);
          // Now and then a pause, so that workers reach their wait between posts.
          if (i % 97 == 0) std::this_thread::sleep_for(50us);
        }
      });
    for (auto& t : posters) t.join();
    EXPECT_TRUE(wait_until([&] { return total == kPosters * kEach; }, 10000ms));
  }
  int wrong = 0;
  for (const auto& r : runs) wrong += r.load() != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(total.load(), kPosters * kEach);
}

}  // namespace
