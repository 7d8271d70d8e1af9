// The allocator's share of the product bar: memory follows the largest item at work, and what
// a large piece of work freed goes back to the system instead of staying with the process.
#pragma once

#include <cstddef>

namespace platform::memory {

// What counts as large work: a sync run that downloaded, or a read that produced, this much.
inline constexpr std::size_t kLargeWork = 8u << 20;

// The number of allocator arenas the process keeps. glibc gives each thread that allocates
// under contention an arena of its own (up to eight per core); the free memory each keeps
// adds up over the pool's threads.
inline constexpr int kArenas = 4;

// Bounds the arena count to kArenas. Called at start-up, before any other thread runs.
void bound_arenas();

// Hands the allocator's free memory back to the system: after large work only, since it
// walks every arena.
void give_back();

// Gives memory back when `bytes` of work count as large.
inline void give_back_after(std::size_t bytes) {
  if (bytes >= kLargeWork) give_back();
}

}  // namespace platform::memory
