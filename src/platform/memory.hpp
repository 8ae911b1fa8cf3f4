#pragma once
// The allocator's footprint: how many heaps it keeps, and giving freed memory back to the system.
namespace vireon::platform {

// Caps the number of heaps the allocator keeps for its threads. Without a cap every thread that
// allocates at a busy moment may get a heap of its own, and the program's many short-lived scan
// threads leave each one holding freed memory. Call it before other threads start.
void limit_allocator_heaps(int heaps);

// Hands memory the allocator holds but no longer uses back to the system (after a large piece of
// work such as a build).
void return_free_memory();

}  // namespace vireon::platform
