#pragma once
// Scratch objects (line buffers, JSON parsers) that a thread reuses from file to file, kept out of
// thread-local storage. On Windows the runtime may free a thread's thread-local storage before it
// runs the destructors of the objects kept there, so a thread that ends after using such an object
// can crash. Here a ScratchScope on the stack of a thread's work function owns the objects and is
// gone before the thread ends; the only thread-local part is a plain pointer to that scope.
#include <array>
#include <cstddef>
#include <optional>

namespace vireon::collect {

// Owns the scratch objects borrowed on this thread while it lives, and frees them when it ends.
// The scan pools' workers open one for their whole run, and so does a function that borrows in a
// loop on whatever thread calls it (the scan cache's load). A scope opened on a thread that already
// has one does nothing: the outer one keeps serving, and keeps its objects.
class ScratchScope {
 public:
  ScratchScope() noexcept;
  ~ScratchScope();
  ScratchScope(const ScratchScope&) = delete;
  ScratchScope& operator=(const ScratchScope&) = delete;

 private:
  template <class T>
  friend class Scratch;
  struct Slot {
    void* object = nullptr;
    void (*destroy)(void*) = nullptr;
    bool busy = false;
  };
  // Kinds of scratch objects a scope keeps; a kind past these is made per borrow.
  static constexpr std::size_t KINDS = 16;
  static ScratchScope* current() noexcept;
  static std::size_t new_kind() noexcept;

  std::array<Slot, KINDS> slots_{};
  bool owner_ = false;
};

// One scratch object of type T while this lives: the thread's reused one when the thread has a
// scope and no other Scratch<T> on it holds that one; else an object of its own, made here and
// freed with this (on a thread without a scope, or for a second borrow of the same type on one
// thread, as when a line callback reads another file). A reused object keeps what the last
// borrower left in it: every user sets up what it reads.
template <class T>
class Scratch {
 public:
  Scratch() {
    static const std::size_t kind = ScratchScope::new_kind();
    ScratchScope* scope = ScratchScope::current();
    if (scope != nullptr && kind < ScratchScope::KINDS) {
      ScratchScope::Slot& s = scope->slots_[kind];
      if (!s.busy) {
        if (s.object == nullptr) {
          s.object = new T();
          s.destroy = [](void* p) { delete static_cast<T*>(p); };
        }
        s.busy = true;
        slot_ = &s;
        object_ = static_cast<T*>(s.object);
        return;
      }
    }
    object_ = &own_.emplace();
  }
  ~Scratch() {
    if (slot_ != nullptr) slot_->busy = false;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  T& operator*() const noexcept { return *object_; }
  T* operator->() const noexcept { return object_; }
  // True when the object is the thread's reused one, which outlives this borrow.
  bool reused() const noexcept { return slot_ != nullptr; }

 private:
  ScratchScope::Slot* slot_ = nullptr;
  T* object_ = nullptr;
  std::optional<T> own_;
};

}  // namespace vireon::collect
