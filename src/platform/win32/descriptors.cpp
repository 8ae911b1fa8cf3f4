// Windows has no per-process limit on handles that a program would meet: sockets and files are
// handles, limited only by memory.
#include "platform/descriptors.hpp"

#include <limits>

namespace vireon::platform {

std::size_t raise_descriptor_limit() noexcept {
  return std::numeric_limits<std::size_t>::max();
}

std::size_t descriptor_limit() noexcept {
  return std::numeric_limits<std::size_t>::max();
}

}  // namespace vireon::platform
