// The descriptor limit through getrlimit and setrlimit.
#include "platform/descriptors.hpp"

#include <sys/resource.h>

#include <limits>

namespace vireon::platform {

namespace {

std::size_t as_size(rlim_t v) {
  // "No limit" and values too large for size_t both become the largest size_t, so the cast below
  // cannot truncate.
  if (v == RLIM_INFINITY || v > std::numeric_limits<std::size_t>::max())
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

}  // namespace

std::size_t raise_descriptor_limit() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // lim takes the raised value only when the system accepted it, so the result is the limit in
    // force either way.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return as_size(lim.rlim_cur);
}

std::size_t descriptor_limit() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return as_size(lim.rlim_cur);
}

}  // namespace vireon::platform
