/*
 * Returns the kernel's host name, or an empty string when the call fails.
 */
#include "platform/host.hpp"

#include <unistd.h>

#include <array>

namespace vireon::platform {

std::string host_name() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

}  // namespace vireon::platform
