// glibc's malloc: the arena cap through mallopt, malloc_trim, and VmRSS of /proc/self/status.
#include "platform/memory.hpp"

#include <malloc.h>

#include <fstream>
#include <string>

namespace vireon::platform {

void limit_allocator_heaps(int heaps) {
  if (heaps > 0) (void)::mallopt(M_ARENA_MAX, heaps);
}

void return_free_memory() {
  (void)::malloc_trim(0);
}

std::size_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      std::size_t kb = 0;
      in >> kb;
      return kb * 1024;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

}  // namespace vireon::platform
