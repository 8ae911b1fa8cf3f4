// Atomic replacement with mkstemps + fsync + rename, the process id and its liveness, and the
// account's folders.
#include "platform/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/linux/fd.hpp"

namespace vireon::platform {

std::optional<std::string> replace_file(const std::filesystem::path& dir, const std::filesystem::path& target,
                                        std::string_view content, std::string_view prefix,
                                        std::string_view suffix) {
  // The owner's process id in the name lets a later start tell a crashed writer's leftover from the
  // file of a writer still at work.
  std::string templ =
      (dir / (std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX" + std::string(suffix))).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkstemps needs the suffix length to find the six X's before it and overwrites them in buf.
  // With prefix "tray-", process id 1234 and suffix ".tmp" the template ends in
  // "tray-1234-XXXXXX.tmp" and the length passed is 4.
  FileHandle fd(mkstemps(buf.data(), static_cast<int>(suffix.size())));
  if (!fd) return std::string("cannot create temporary file: ") + std::strerror(errno);
  const std::string tmp(buf.data());
  auto fail = [&](const char* what) {
    // The text is built before the unlink, which could overwrite errno.
    const std::string msg = std::string(what) + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return msg;
  };
  const char* p = content.data();
  std::size_t left = content.size();
  // A write may take fewer bytes than asked, so the loop moves on by what was taken: of 10 bytes
  // with 4 written, 6 remain. A call interrupted by a signal is repeated unchanged.
  while (left > 0) {
    const ssize_t n = ::write(linux_impl::fd_of(fd), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // fail reads errno, so the value is kept across the closing of the file.
      const int err = errno;
      fd.reset();
      errno = err;
      return fail("write failed");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::fchmod(linux_impl::fd_of(fd), 0600);
  // EINVAL means the file does not support syncing, which is no reason to give up the replacement.
  // The sync comes before the rename so that the target's name does not come to stand for data
  // that has not reached the disk.
  if (::fsync(linux_impl::fd_of(fd)) != 0 && errno != EINVAL) {
    const int err = errno;
    fd.reset();
    errno = err;
    return fail("fsync failed");
  }
  if (!fd.close()) return fail("close failed");
  // rename cannot cross file systems, so dir and target must lie on the same one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename failed");
  return std::nullopt;
}

TempFileWriter::TempFileWriter(const std::filesystem::path& dir, std::string_view prefix,
                               std::string_view suffix) {
  std::string templ =
      (dir / (std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX" + std::string(suffix))).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  file_ = FileHandle(mkstemps(buf.data(), static_cast<int>(suffix.size())));
  if (!file_) {
    create_error_ = std::string("cannot create temporary file: ") + std::strerror(errno);
    // With no temporary file made, the destructor has nothing to remove.
    done_ = true;
    return;
  }
  temp_ = buf.data();
  ::fchmod(linux_impl::fd_of(file_), 0600);
}

TempFileWriter::~TempFileWriter() {
  if (done_) return;
  file_.reset();
  ::unlink(temp_.c_str());
}

// On failure the bytes already written stay in the temporary file and it stays open; unless commit
// is called, the destructor removes it. Empty input succeeds without a system call.
std::optional<std::string> TempFileWriter::write(std::string_view bytes) {
  if (!file_) return std::string("write failed: file not open");
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(linux_impl::fd_of(file_), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string("write failed: ") + std::strerror(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> TempFileWriter::commit(const std::filesystem::path& target) {
  if (!file_) return std::string("commit failed: file not open");
  // err is passed by value, so it is read before the reset and the unlink can change errno.
  // Setting done_ keeps the destructor from unlinking the name a second time.
  auto fail = [&](const char* what, int err) {
    file_.reset();
    ::unlink(temp_.c_str());
    done_ = true;
    return std::string(what) + ": " + std::strerror(err);
  };
  if (::fsync(linux_impl::fd_of(file_)) != 0 && errno != EINVAL) return fail("fsync failed", errno);
  if (!file_.close()) return fail("close failed", errno);
  if (::rename(temp_.c_str(), target.c_str()) != 0) return fail("rename failed", errno);
  // The temporary name is gone after the rename, so the destructor must leave it alone.
  done_ = true;
  return std::nullopt;
}

std::FILE* open_append(const std::filesystem::path& path) {
  // Never through a link, and only a plain file of this account with no second name: a name planted
  // by someone else must not steer the lines into a file of their choosing.
  FileHandle fd(::open(path.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return nullptr;
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the very file that will be
  // written even if the name is changed meanwhile.
  if (::fstat(linux_impl::fd_of(fd), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    errno = EPERM;
    return nullptr;
  }
  if ((st.st_mode & 0777) != 0600) ::fchmod(linux_impl::fd_of(fd), 0600);
  // Opened without blocking so that a FIFO of that name could not hold the start; writes block.
  ::fcntl(linux_impl::fd_of(fd), F_SETFL, O_WRONLY | O_APPEND);
  std::FILE* f = ::fdopen(linux_impl::fd_of(fd), "ab");
  // The stream now owns the descriptor and fclose will close it, so the handle gives it up. When
  // fdopen fails the handle keeps it.
  if (f != nullptr) (void)fd.release();
  return f;
}

int process_id() {
  return static_cast<int>(::getpid());
}

bool process_alive(int pid) {
  // kill treats 0 and negative numbers as process groups, so they are turned away first.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks the process; EPERM means it exists but may not be
  // signalled.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

std::optional<std::filesystem::path> account_home() {
  // The entry lies in storage getpwuid may reuse, so the folder is copied into a path at once.
  // HOME is not consulted.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::string user_id() {
  return std::to_string(::getuid());
}

std::filesystem::path exe_path() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace vireon::platform
