// The C runtime's heap is the process heap: there are no per-thread heaps to cap, and compacting
// hands free blocks back.
#include "platform/memory.hpp"

#include <malloc.h>

#include "platform/win32/wide.hpp"

namespace vireon::platform {

void limit_allocator_heaps(int) {}

void return_free_memory() {
  (void)::_heapmin();
  (void)::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace vireon::platform
