/*
 * Creates and opens a file in one step with O_EXCL, so an existing name, even a dangling link,
 * yields nullptr.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/files.hpp"

namespace vireon::platform {

std::FILE* create_new(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) ::close(fd);
  return f;
}

}  // namespace vireon::platform
