/*
 * Closes the held Windows handle, either reporting a failure with the system's reason or ignoring
 * it and storing another handle.
 */
#include "platform/file_handle.hpp"

#include "platform/win32/wide.hpp"

namespace vireon::platform {

bool FileHandle::close(std::string* reason) noexcept {
  if (native_ == INVALID) return true;
  const HANDLE h = reinterpret_cast<HANDLE>(release());
  if (::CloseHandle(h)) return true;
  if (reason != nullptr) {
    // An exception escaping this noexcept function would terminate the program, so failing to
    // build the text is swallowed.
    try {
      *reason = win32_impl::error_text(::GetLastError());
    } catch (...) {
    }
  }
  return false;
}

void FileHandle::reset(Native native) noexcept {
  if (native_ != INVALID) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
  native_ = native;
}

}  // namespace vireon::platform
