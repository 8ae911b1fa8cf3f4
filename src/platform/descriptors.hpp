#pragma once
// How many files and sockets the process may hold open at once.
#include <cstddef>

namespace vireon::platform {

// Raises the soft limit on open descriptors to the hard limit (a low default such as 1024, or a
// lower one a shell set, is what the user's sessions usually start with), and returns the limit in
// force afterwards. Where the system has no such limit it returns a large number.
std::size_t raise_descriptor_limit() noexcept;

// The soft limit on open descriptors in force now (a large number where there is none).
std::size_t descriptor_limit() noexcept;

}  // namespace vireon::platform
