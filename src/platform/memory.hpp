// The allocator's share of the product bar: memory follows the largest item at work, and what
// a run or a large read freed goes back to the system instead of staying with the process.
#pragma once

#include <cstddef>

namespace platform::memory {

// What counts as a large read: one that produced this much.
inline constexpr std::size_t kLargeWork = 8u << 20;

// The number of allocator arenas the process keeps. glibc gives each thread that allocates
// under contention an arena of its own (up to eight per core); the free memory each keeps
// adds up over the pool's threads.
inline constexpr int kArenas = 4;

// Bounds the arena count to kArenas. Called at start-up, before any other thread runs.
void bound_arenas();

// Hands the allocator's free memory back to the system. It walks every arena, so it is called
// at the end of each sync run (however small: a run's short-lived allocations, freed among the
// longer-lived ones of the cache and the connections, leave free pages in the arenas, and over
// thousands of runs those add up) and after large reads, never per message or per call.
void give_back();

// Gives memory back when a read of `bytes` counts as large.
inline void give_back_after(std::size_t bytes) {
  if (bytes >= kLargeWork) give_back();
}

}  // namespace platform::memory
