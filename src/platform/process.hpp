#pragma once
// Process-wide facilities: thread names, the stop signals (interrupt and terminate requests) and
// the readable name of a thrown type.
#include <string>
#include <string_view>
#include <typeinfo>

namespace vireon::platform {

// Names the calling thread for debuggers and process lists (the system may cut it short).
void set_thread_name(std::string_view name);

// Blocks or unblocks the stop signals in the calling thread; threads started afterwards inherit
// the blocked state, so the thread that waits for them is the one that takes them.
void block_stop_signals();
void unblock_stop_signals();

// Waits until a stop signal arrives (they must be blocked); its number.
int wait_stop_signal();

// The source-level name of a type ("std::runtime_error"), else the compiler's own name for it.
std::string type_name(const std::type_info& type);

}  // namespace vireon::platform
