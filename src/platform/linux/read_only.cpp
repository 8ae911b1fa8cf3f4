/*
 * Opens, reads and lists files without changing them, makes private folders, and copies a file
 * together with its access and modification times. Files are opened first and then checked through
 * the descriptor, so the check and the later reads concern the same file even if the path is
 * replaced in between. Reads and writes cut short by a signal are repeated. Failures come back as
 * values: an empty handle, -1, nullopt, or a record naming the side and the step that failed.
 */
#include "platform/read_only.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/fd.hpp"

namespace vireon::platform {

using linux_impl::fd_of;

namespace {

constexpr std::size_t COPY_CHUNK = 1 << 20;

std::string errno_text(int err) {
  return std::strerror(err);
}

// A write may take only part of the data, so the rest is sent in further rounds. On false, errno
// still belongs to the failed write and the caller reports it.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

CopyFailure failed(bool at_source, std::string step, int err) {
  return CopyFailure{at_source, false, std::move(step), errno_text(err)};
}

}  // namespace

FileHandle open_read_only(const std::filesystem::path& path, bool sequential) noexcept {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer, and O_NOCTTY keeps a
  // terminal device from becoming the controlling terminal.
  FileHandle f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!f) return f;
  struct stat st {};
  if (::fstat(fd_of(f), &st) != 0 || !S_ISREG(st.st_mode)) return FileHandle();
#ifdef POSIX_FADV_SEQUENTIAL
  if (sequential) ::posix_fadvise(fd_of(f), 0, 0, POSIX_FADV_SEQUENTIAL);
#else
  (void)sequential;
#endif
  return f;
}

// Returns 0 at the end of the file and may return less than cap before it, so callers loop until
// 0.
std::ptrdiff_t read_some(const FileHandle& file, char* dst, std::size_t cap) noexcept {
  for (;;) {
    const ssize_t got = ::read(fd_of(file), dst, cap);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

std::optional<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  std::string base = folder.native();
  if (base.empty() || base.back() != '/') base += '/';
  std::vector<FolderEntry> out;
  std::string path;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    bool is_link = entry->d_type == DT_LNK;
    bool is_file = entry->d_type == DT_REG;
    path.assign(base).append(name);
    // Some file systems do not fill in the type. lstat looks at the entry itself, so links are
    // still recognised; if it fails, the kind stays other.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) {
        is_link = S_ISLNK(st.st_mode);
        is_dir = S_ISDIR(st.st_mode);
        is_file = S_ISREG(st.st_mode);
      }
    }
    EntryKind kind = EntryKind::other;
    if (is_link) {
      struct stat st {};
      // stat follows the link. A dangling one fails here and stays other, and a target that is not
      // a folder counts as link_to_file.
      if (::stat(path.c_str(), &st) == 0) {
        kind = S_ISDIR(st.st_mode) ? EntryKind::link_to_folder : EntryKind::link_to_file;
      }
    } else if (is_dir) {
      kind = EntryKind::folder;
    } else if (is_file) {
      kind = EntryKind::file;
    }
    out.push_back(FolderEntry{std::string(name), kind});
  }
  return out;
}

std::optional<std::filesystem::path> make_private_folder(const std::filesystem::path& pattern,
                                                         std::string& reason) {
  std::string tmpl = pattern.native();
  // The pattern must end in XXXXXX. mkdtemp writes the chosen name into this copy and creates the
  // folder for the owner only.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    reason = errno_text(errno);
    return std::nullopt;
  }
  return std::filesystem::path(tmpl);
}

std::optional<CopyFailure> copy_file_with_times(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  FileHandle in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in) return failed(true, "open", errno);
  struct stat st {};
  if (::fstat(fd_of(in), &st) != 0) return failed(true, "stat", errno);
  // The second flag marks a source that is not a regular file, which has no system error to
  // report.
  if (!S_ISREG(st.st_mode)) return CopyFailure{true, true, {}, {}};
  // O_EXCL refuses an existing target, so nothing is ever overwritten.
  FileHandle out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return failed(false, "create", errno);

  bool use_range = true;
  std::vector<char> buf;
  for (;;) {
    if (use_range) {
      // Null offsets make the call advance both descriptors' own positions, which is why the
      // fallback can carry on midway: after 2 MiB copied here, read and write continue at 2 MiB.
      const ssize_t n = ::copy_file_range(fd_of(in), nullptr, fd_of(out), nullptr, COPY_CHUNK, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF ||
          errno == EPERM) {
        use_range = false;  // this file system pair cannot do it: plain reads from where we stopped
        continue;
      }
      return failed(true, "read", errno);
    }
    if (buf.empty()) buf.resize(COPY_CHUNK);
    const ssize_t n = ::read(fd_of(in), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(true, "read", errno);
    }
    if (!write_all(fd_of(out), buf.data(), static_cast<std::size_t>(n))) return failed(false, "write", errno);
  }
  // Set after the last write, which would otherwise renew the modification time. The values were
  // taken before the first read.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd_of(out), times) != 0) return failed(false, "utime", errno);
  std::string reason;
  // Closed by hand because some file systems report a failed write only at this point.
  if (!out.close(&reason)) return CopyFailure{false, false, "close", reason};
  return std::nullopt;
}

}  // namespace vireon::platform
