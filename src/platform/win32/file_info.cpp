// File information through a handle opened without access rights: file_info follows links and
// junctions, own_file_info opens the entry itself and refuses one that is a link or a junction.
#include "platform/file_info.hpp"

#include "platform/win32/wide.hpp"

namespace vireon::platform {

namespace {

std::optional<FileInfo> info_of(const std::filesystem::path& path, DWORD flags, bool own) {
  // Backup semantics let the handle name a folder as well as a file.
  const FileHandle h(win32_impl::native_of(
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr)));
  if (!h) return std::nullopt;
  if (own) {
    // Symbolic links and junctions name another entry (their tags are name surrogates); other
    // reparse points, such as files kept in the cloud, are the file itself.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(win32_impl::handle_of(h), FileAttributeTagInfo, &tag, sizeof tag))
      return std::nullopt;
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag))
      return std::nullopt;
  }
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

}  // namespace

std::optional<FileInfo> file_info(const std::filesystem::path& path) {
  return info_of(path, 0, false);
}

std::optional<FileInfo> own_file_info(const std::filesystem::path& path) {
  return info_of(path, FILE_FLAG_OPEN_REPARSE_POINT, true);
}

}  // namespace vireon::platform
