#include "collect/job/read_failure.hpp"

#include <sqlite3.h>

#include <system_error>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/read_only.hpp"

namespace vireon::collect {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) {
  const std::string text = core::path_text(path);
  return core::utf8_valid(text) ? text : core::utf8_repair(text);
}

bool not_there(const std::error_code& ec) {
  // A link loop or a name too long names nothing, now or later.
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::filename_too_long;
}

}  // namespace

void read_failed(const fs::path& path, std::string_view what) {
  throw ReadFailure(fmt::format("读取失败: {}: {}", what, shown(path)));
}

platform::FileHandle open_scan_file(const fs::path& path, bool sequential) {
  platform::FileHandle file = platform::open_read_only(path, sequential);
  if (file) return file;
  // The open says only that it failed; the file system tells a missing or special file (nothing
  // to read, as before) from a regular file that is there and could not be opened.
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec) {
    if (not_there(ec)) return file;
    read_failed(path, ec.message());
  }
  if (!fs::is_regular_file(st)) return file;
  read_failed(path, "文件存在但无法打开（权限、句柄不足或读错误）");
}

void check_folder_failure(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status st = fs::status(folder, ec);
  if (ec) {
    if (not_there(ec) || ec == std::errc::permission_denied) return;
    read_failed(folder, ec.message());
  }
  if (!fs::is_directory(st)) return;
  const fs::directory_iterator probe(folder, ec);
  if (!ec || not_there(ec) || ec == std::errc::permission_denied) return;
  read_failed(folder, ec.message());
}

bool sqlite_read_failure(int code) noexcept {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_PROTOCOL:
    case SQLITE_FULL:
    case SQLITE_INTERRUPT:
      return true;
    default:
      return false;
  }
}

}  // namespace vireon::collect
