/*
 * Passes two requests to glibc's malloc and ignores their results.
 */
#include "platform/memory.hpp"

#include <malloc.h>

namespace platform::memory {

void bound_arenas() { (void)::mallopt(M_ARENA_MAX, kArenas); }

void give_back() { (void)::malloc_trim(0); }

}  // namespace platform::memory
