#pragma once
// The descriptor inside a FileHandle; private to the Linux sources.
#include "platform/file_handle.hpp"

namespace vireon::platform::linux_impl {

inline int fd_of(const FileHandle& f) noexcept {
  return static_cast<int>(f.native());
}

}  // namespace vireon::platform::linux_impl
