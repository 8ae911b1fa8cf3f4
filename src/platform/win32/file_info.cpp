// File information through a handle opened without access rights (links and junctions followed).
#include "platform/file_info.hpp"

#include "platform/win32/wide.hpp"

namespace vireon::platform {

std::optional<FileInfo> file_info(const std::filesystem::path& path) {
  // Backup semantics let the handle name a folder as well as a file.
  const FileHandle h(win32_impl::native_of(
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
  if (!h) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION st{};
  if (!::GetFileInformationByHandle(win32_impl::handle_of(h), &st)) return std::nullopt;
  FileInfo info;
  if ((st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = FileKind::directory;
  } else if (::GetFileType(win32_impl::handle_of(h)) == FILE_TYPE_DISK) {
    info.kind = FileKind::regular;
    info.size = (static_cast<std::uint64_t>(st.nFileSizeHigh) << 32) | st.nFileSizeLow;
  }
  info.modified_ns = win32_impl::filetime_ns(st.ftLastWriteTime);
  return info;
}

}  // namespace vireon::platform
