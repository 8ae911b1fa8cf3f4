#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/files.hpp"

namespace vireon::platform {

std::FILE* create_new(const std::filesystem::path& path) {
  // CREATE_NEW fails on any existing name, a link included; others may read the file meanwhile.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = ::_fdopen(fd, "wb");
  if (f == nullptr) ::_close(fd);  // closes the handle too
  return f;
}

}  // namespace vireon::platform
