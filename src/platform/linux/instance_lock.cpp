// Single instance per login session: an exclusive, non-blocking flock on a file in the session's
// runtime folder. The descriptor stays open for the life of the process.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/paths.hpp"
#include "platform/platform.hpp"

namespace vireon::platform {

std::filesystem::path instance_lock_path(std::string_view name, const std::optional<std::string>& runtime_dir,
                                         const std::filesystem::path& temp, uid_t uid) {
  std::string file(name);
  for (char& c : file) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (runtime_dir && !runtime_dir->empty()) return std::filesystem::path(*runtime_dir) / (file + ".lock");
  return temp / (file + "-" + std::to_string(uid) + ".lock");
}

InstanceResult acquire_single_instance(std::string_view name) {
  static int held_fd = -1;  // never closed: closing would release the lock
  if (held_fd >= 0) return InstanceResult::acquired;
  const auto path = instance_lock_path(name, core::env("XDG_RUNTIME_DIR"), core::temp_dir(), ::getuid());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return InstanceResult::failed;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? InstanceResult::already_exists : InstanceResult::failed;
  }
  held_fd = fd;
  return InstanceResult::acquired;
}

}  // namespace vireon::platform
