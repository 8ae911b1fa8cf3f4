// Single instance per login session: an exclusive, non-blocking flock on a file in a private folder
// of the account. The descriptor stays open for the life of the process.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/linux/fd.hpp"
#include "platform/platform.hpp"

namespace vireon::platform {

std::filesystem::path instance_lock_path(std::string_view name, const std::filesystem::path& dir) {
  std::string file(name);
  for (char& c : file) {
    if (c == '/' || c == '\\') c = '_';
  }
  return dir / (file + ".lock");
}

InstanceResult acquire_single_instance(std::string_view name, const std::filesystem::path& dir) {
  static int held_fd = -1;  // never closed: closing would release the lock
  if (held_fd >= 0) return InstanceResult::acquired;
  const auto path = instance_lock_path(name, dir);
  FileHandle fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return InstanceResult::failed;
  while (::flock(linux_impl::fd_of(fd), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? InstanceResult::already_exists : InstanceResult::failed;
  }
  held_fd = static_cast<int>(fd.release());
  return InstanceResult::acquired;
}

}  // namespace vireon::platform
