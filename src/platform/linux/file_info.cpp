/*
 * Turns a stat record into a FileInfo, or gives nullopt when the path cannot be examined. One
 * lookup follows symbolic links and describes their target; the other refuses a path that is
 * itself a link.
 */
#include "platform/file_info.hpp"

#include <sys/stat.h>

namespace vireon::platform {

namespace {

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::directory;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  // 2 s and 5 ns become 2,000,000,005.
  info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

}  // namespace

std::optional<FileInfo> file_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return info_of(st);
}

std::optional<FileInfo> own_file_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  return info_of(st);
}

}  // namespace vireon::platform
