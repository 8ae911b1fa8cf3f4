// Reading other programs' files with handles that share everything (a tool may write, rename or
// delete its file while we read it), always in binary: the bytes as they are on disk, CR LF and
// 0x1A included. Folder listings tell links, junctions and plain entries apart.
#include "platform/read_only.hpp"

#include <random>

#include "platform/win32/wide.hpp"
// after windows.h, which it needs
#include <sddl.h>

namespace vireon::platform {

using win32_impl::error_text;
using win32_impl::handle_of;
using win32_impl::native_of;

namespace {

constexpr DWORD COPY_CHUNK = 1 << 20;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

CopyFailure failed(bool at_source, std::string step, DWORD err) {
  return CopyFailure{at_source, false, std::move(step), error_text(err)};
}

// A handle to a file or folder for reading; backup semantics let it name a folder, so that the
// caller can refuse one by its kind instead of by a failed open.
FileHandle open_shared(const std::filesystem::path& path, DWORD flags) {
  return FileHandle(native_of(
      ::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr)));
}

bool is_regular(const FileHandle& f) {
  if (::GetFileType(handle_of(f)) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION st{};
  return ::GetFileInformationByHandle(handle_of(f), &st) &&
         (st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Security attributes that give the current account alone full access (inherited by what is made
// inside a folder).
struct PrivateAccess {
  SECURITY_ATTRIBUTES attrs{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PrivateAccess() {
    const std::wstring sid = win32_impl::account_sid();
    if (sid.empty()) return;
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      attrs.lpSecurityDescriptor = sd;
    }
  }
  ~PrivateAccess() {
    if (attrs.lpSecurityDescriptor != nullptr) ::LocalFree(attrs.lpSecurityDescriptor);
  }
  PrivateAccess(const PrivateAccess&) = delete;
  PrivateAccess& operator=(const PrivateAccess&) = delete;
  SECURITY_ATTRIBUTES* get() { return attrs.lpSecurityDescriptor != nullptr ? &attrs : nullptr; }
};

}  // namespace

FileHandle open_read_only(const std::filesystem::path& path, bool sequential) noexcept {
  try {
    FileHandle f =
        open_shared(path, FILE_FLAG_BACKUP_SEMANTICS | (sequential ? FILE_FLAG_SEQUENTIAL_SCAN : 0));
    if (!f || !is_regular(f)) return FileHandle();
    return f;
  } catch (...) {
    return FileHandle();
  }
}

std::ptrdiff_t read_some(const FileHandle& file, char* dst, std::size_t cap) noexcept {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(cap, 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(handle_of(file), dst, want, &got, nullptr)) {
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<std::ptrdiff_t>(got);
}

std::optional<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) {
  const DWORD attrs = ::GetFileAttributesW(folder.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::nullopt;
  WIN32_FIND_DATAW data{};
  const std::filesystem::path pattern = folder / L"*";
  const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                         nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<FolderEntry> out;
  if (find == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return out;  // an empty drive root has not even "."
    return std::nullopt;
  }
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const bool dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    EntryKind kind = dir ? EntryKind::folder : EntryKind::file;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      if (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK) {
        // A symbolic link: what it points at decides, and a broken one is neither.
        const DWORD target = ::GetFileAttributesW((folder / std::filesystem::path(name)).c_str());
        if (target == INVALID_FILE_ATTRIBUTES) {
          kind = EntryKind::other;
        } else {
          kind =
              (target & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::link_to_folder : EntryKind::link_to_file;
        }
      } else if (data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT) {
        // A directory junction is walked like the folder it names; a dangling one is not.
        const DWORD target = ::GetFileAttributesW((folder / std::filesystem::path(name)).c_str());
        kind = target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY) != 0
                   ? EntryKind::folder
                   : EntryKind::other;
      }
      // Other reparse points (cloud placeholders, deduplicated files) are files and folders.
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
      kind = EntryKind::other;
    }
    out.push_back(FolderEntry{win32_impl::narrow(name), kind});
  } while (::FindNextFileW(find, &data));
  const DWORD err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> make_private_folder(const std::filesystem::path& pattern,
                                                         std::string& reason) {
  std::wstring text = pattern.native();
  if (text.size() < 6 || text.compare(text.size() - 6, 6, L"XXXXXX") != 0) {
    reason = "the name pattern does not end in XXXXXX";
    return std::nullopt;
  }
  static constexpr wchar_t ALPHABET[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, 35);
  PrivateAccess access;
  DWORD err = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < 100 && err == ERROR_ALREADY_EXISTS; ++attempt) {
    for (std::size_t i = text.size() - 6; i < text.size(); ++i) text[i] = ALPHABET[pick(gen)];
    if (::CreateDirectoryW(text.c_str(), access.get())) return std::filesystem::path(text);
    err = ::GetLastError();
  }
  reason = error_text(err);
  return std::nullopt;
}

std::optional<CopyFailure> copy_file_with_times(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  FileHandle in = open_shared(from, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN);
  if (!in) return failed(true, "open", ::GetLastError());
  // A device or pipe has no file times to ask for: it is refused first.
  if (!is_regular(in)) return CopyFailure{true, true, {}, {}};
  FILETIME created{};
  FILETIME accessed{};
  FILETIME written{};
  if (!::GetFileTime(handle_of(in), &created, &accessed, &written))
    return failed(true, "stat", ::GetLastError());
  PrivateAccess access;
  FileHandle out(native_of(::CreateFileW(to.c_str(), GENERIC_WRITE, 0, access.get(), CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr)));
  if (!out) return failed(false, "create", ::GetLastError());
  std::vector<char> buf(COPY_CHUNK);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(handle_of(in), buf.data(), COPY_CHUNK, &got, nullptr)) {
      return failed(true, "read", ::GetLastError());
    }
    if (got == 0) break;
    for (DWORD done = 0; done < got;) {
      DWORD wrote = 0;
      if (!::WriteFile(handle_of(out), buf.data() + done, got - done, &wrote, nullptr)) {
        return failed(false, "write", ::GetLastError());
      }
      done += wrote;
    }
  }
  if (!::SetFileTime(handle_of(out), nullptr, &accessed, &written))
    return failed(false, "utime", ::GetLastError());
  std::string reason;
  if (!out.close(&reason)) return CopyFailure{false, false, "close", reason};
  return std::nullopt;
}

}  // namespace vireon::platform
