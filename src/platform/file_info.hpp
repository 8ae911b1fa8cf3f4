#pragma once
// What the file system says about one path, links followed: its kind, size and modification time.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vireon::platform {

enum class FileKind { regular, directory, other };

struct FileInfo {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;        // bytes
  std::int64_t modified_ns = 0;  // modification time, nanoseconds since 1970-01-01 UTC
};

// The information of `path`, or nullopt when it does not exist or cannot be read.
std::optional<FileInfo> file_info(const std::filesystem::path& path);

// The same for `path` itself, a link not followed: nullopt as above, and also when `path` is a
// link. For a plain file or folder one examination gives what file_info gives and that it is no
// link.
std::optional<FileInfo> own_file_info(const std::filesystem::path& path);

}  // namespace vireon::platform
