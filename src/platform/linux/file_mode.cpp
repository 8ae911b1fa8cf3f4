// File modes with access(2), chmod(2), lstat(2) and mkdir(2).
#include "platform/file_mode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vireon::platform {

namespace {

// Whether every account may add, rename or remove entries in a folder of this mode: others may
// write, and no sticky bit limits them to their own entries. A group-writable folder is common with
// a private group per user (umask 002) and is not counted.
bool shared_writable(mode_t mode) {
  return (mode & S_IWOTH) != 0 && (mode & S_ISVTX) == 0;
}

std::string octal(unsigned mode) {
  std::string out;
  for (int shift = 9; shift >= 0; shift -= 3) out += static_cast<char>('0' + ((mode >> shift) & 7));
  return out;
}

std::string quoted(const std::filesystem::path& p) {
  return "\"" + p.string() + "\"";
}

}  // namespace

bool may_change_entries(const std::filesystem::path& dir) {
  // Changing entries needs write and search permission on the folder.
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

bool set_file_mode(const std::filesystem::path& path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) == 0;
}

std::optional<std::string> make_private_dir(const std::filesystem::path& dir) {
  if (dir.empty() || !dir.is_absolute()) return "not an absolute folder name: " + quoted(dir);
  // Every missing folder on the way is made 0700, as the base-directory rules ask.
  std::filesystem::path made;
  for (const auto& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
      return "cannot create " + quoted(made) + ": " + std::strerror(errno);
  }
  const std::filesystem::path parent = dir.parent_path();
  struct stat up {};
  if (::stat(parent.c_str(), &up) != 0)
    return "cannot examine " + quoted(parent) + ": " + std::strerror(errno);
  struct stat link {};
  if (::lstat(dir.c_str(), &link) != 0) return "cannot examine " + quoted(dir) + ": " + std::strerror(errno);
  // In a folder others may write, what a name points at is theirs to choose, and a folder of ours
  // in it can be renamed away and replaced.
  if (shared_writable(up.st_mode))
    return quoted(parent) + " may be changed by other accounts (mode " + octal(up.st_mode & 07777) + ")";
  if (S_ISLNK(link.st_mode) && (up.st_mode & S_IWOTH) != 0)
    return quoted(dir) + " is a link in a folder other accounts may write";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return "cannot examine " + quoted(dir) + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return quoted(dir) + " is not a folder";
  if (st.st_uid != ::geteuid())
    return quoted(dir) + " belongs to another account (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return "cannot make " + quoted(dir) + " private: " + std::strerror(errno);
  return std::nullopt;
}

}  // namespace vireon::platform
