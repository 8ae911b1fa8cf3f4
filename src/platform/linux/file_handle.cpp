/*
 * Closes the descriptor a handle owns: close reports failure with an optional reason, while reset
 * drops the result and takes over the given descriptor.
 */
#include "platform/file_handle.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vireon::platform {

bool FileHandle::close(std::string* reason) noexcept {
  if (native_ == INVALID) return true;
  const int fd = static_cast<int>(release());
  if (::close(fd) == 0) return true;
  if (reason != nullptr) {
    // Copying the text may throw, which would end the process here.
    try {
      *reason = std::strerror(errno);
    } catch (...) {
    }
  }
  return false;
}

void FileHandle::reset(Native native) noexcept {
  if (native_ != INVALID) ::close(static_cast<int>(native_));
  native_ = native;
}

}  // namespace vireon::platform
