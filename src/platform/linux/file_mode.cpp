// File modes with access(2) and chmod(2).
#include "platform/file_mode.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vireon::platform {

bool may_change_entries(const std::filesystem::path& dir) {
  // Changing entries needs write and search permission on the folder.
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

bool set_file_mode(const std::filesystem::path& path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) == 0;
}

}  // namespace vireon::platform
