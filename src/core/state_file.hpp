#pragma once
// Reading the program's own state files (settings, last build, scan cache) as the outside input
// they are: another process can leave anything under their names. Only a regular file below a size
// cap is read, without blocking; a FIFO, a device (also behind a link), a folder or an oversized
// file is moved aside under "<name>.bad" with a warning, so the program starts clean and the next
// write puts a good file in its place.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "platform/file_info.hpp"
#include "platform/read_only.hpp"

namespace vireon::core {

// Renames a state file that cannot be used to "<name>.bad" (replacing an older one), and says so.
inline void move_state_file_aside(const std::filesystem::path& path, std::string_view why) {
  std::filesystem::path aside = path;
  aside += ".bad";
  std::error_code ec;
  std::filesystem::remove_all(aside, ec);
  std::filesystem::rename(path, aside, ec);
  log::warning("状态文件 {} 无法使用（{}），{}，程序从空白状态开始", path_text(path), why,
               ec ? "也无法移开: " + ec.message() : "已移到 " + path_text(aside.filename()));
}

// The bytes of the state file `path`: nullopt when there is none, or when it is no regular file
// or larger than `max_bytes` (then it has been moved aside), or when reading it failed.
inline std::optional<std::string> read_state_file(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return std::nullopt;
  const auto info = platform::file_info(path);
  if (!info || info->kind != platform::FileKind::regular) {
    move_state_file_aside(path, "不是普通文件");
    return std::nullopt;
  }
  if (info->size > max_bytes) {
    move_state_file_aside(path, "文件过大");
    return std::nullopt;
  }
  const platform::FileHandle file = platform::open_read_only(path, true);
  if (!file) return std::nullopt;
  std::string text;
  text.resize(static_cast<std::size_t>(info->size) + 1);
  std::size_t len = 0;
  for (;;) {
    // The file may have grown since it was examined: never past the cap.
    if (len == text.size()) {
      if (text.size() > max_bytes) {
        move_state_file_aside(path, "文件过大");
        return std::nullopt;
      }
      text.resize(std::min<std::uint64_t>(text.size() * 2, max_bytes + 1));
    }
    const std::ptrdiff_t n = platform::read_some(file, text.data() + len, text.size() - len);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  text.resize(len);
  return text;
}

}  // namespace vireon::core
