// glibc's malloc: the arena cap through mallopt, and malloc_trim.
#include "platform/memory.hpp"

#include <malloc.h>

namespace vireon::platform {

void limit_allocator_heaps(int heaps) {
  if (heaps > 0) (void)::mallopt(M_ARENA_MAX, heaps);
}

void return_free_memory() {
  (void)::malloc_trim(0);
}

}  // namespace vireon::platform
