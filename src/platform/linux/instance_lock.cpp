// Single instance per login session: an exclusive, non-blocking flock on a file in the session's
// runtime folder. The descriptor stays open for the life of the process.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.hpp"
#include "platform/linux/fd.hpp"
#include "platform/platform.hpp"

namespace vireon::platform {

std::filesystem::path instance_lock_path(std::string_view name, const std::optional<std::string>& runtime_dir,
                                         const std::filesystem::path& temp, std::string_view user) {
  std::string file(name);
  for (char& c : file) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (runtime_dir && !runtime_dir->empty()) return std::filesystem::path(*runtime_dir) / (file + ".lock");
  return temp / (file + "-" + std::string(user) + ".lock");
}

InstanceResult acquire_single_instance(std::string_view name) {
  static int held_fd = -1;  // never closed: closing would release the lock
  if (held_fd >= 0) return InstanceResult::acquired;
  std::optional<std::string> runtime_dir;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) runtime_dir = v;
  const auto path = instance_lock_path(name, runtime_dir, temp_dir(), user_id());
  FileHandle fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return InstanceResult::failed;
  while (::flock(linux_impl::fd_of(fd), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? InstanceResult::already_exists : InstanceResult::failed;
  }
  held_fd = static_cast<int>(fd.release());
  return InstanceResult::acquired;
}

}  // namespace vireon::platform
