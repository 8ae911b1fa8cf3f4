/*
 * Registers the outermost ScratchScope of a thread, which inner scopes leave in charge, and
 * numbers the kinds of scratch objects.
 */
#include "collect/job/scratch.hpp"

#include <atomic>

namespace vireon::collect {

namespace {

// A plain pointer: nothing to destroy when the thread ends.
thread_local ScratchScope* CURRENT = nullptr;

std::atomic<std::size_t> NEXT_KIND{0};

}  // namespace

ScratchScope::ScratchScope() noexcept {
  if (CURRENT != nullptr) return;
  CURRENT = this;
  owner_ = true;
}

ScratchScope::~ScratchScope() {
  if (!owner_) return;
  CURRENT = nullptr;
  for (Slot& s : slots_) {
    if (s.object != nullptr) s.destroy(s.object);
  }
}

ScratchScope* ScratchScope::current() noexcept {
  return CURRENT;
}

std::size_t ScratchScope::new_kind() noexcept {
  // Relaxed order is enough: each kind only needs a number of its own, whichever thread asks
  // first.
  return NEXT_KIND.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vireon::collect
