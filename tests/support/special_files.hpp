#pragma once
// Files that are no regular files, and the reach of file permissions, for tests of what the
// readers refuse. A FIFO exists on Linux only; the stand-in on Windows is the NUL device, which is
// no regular file either and which every program can open.
#include <chrono>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vireon::testing {

// Makes a FIFO at `path` and returns it; on Windows returns the NUL device instead.
inline std::filesystem::path make_special_file(const std::filesystem::path& path) {
#ifdef _WIN32
  (void)path;
  return std::filesystem::path(L"\\\\.\\NUL");
#else
  if (::mkfifo(path.c_str(), 0600) != 0) return {};
  return path;
#endif
}

// True when FIFOs can sit in a folder (they are listed and walked past there).
constexpr bool fifos_in_folders() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

// True when the tests can make symbolic links: the C++ library of the Windows build cannot.
constexpr bool links_supported() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

#define VIREON_SKIP_WITHOUT_LINKS()                                                                  \
  do {                                                                                               \
    if (!vireon::testing::links_supported())                                                         \
      GTEST_SKIP() << "needs symbolic links, which this build's C++ library cannot make on Windows"; \
  } while (false)

// True when taking every permission away leaves a file or folder readable to this process: the
// superuser on Linux; on Windows, where permissions are access lists that fs::permissions does not
// set (it only toggles the read-only flag), always.
inline bool permissions_bypassed() {
#ifdef _WIN32
  return true;
#else
  return ::geteuid() == 0;
#endif
}

// Sets the modification time of a file or folder to `age` before now. The C++ library of the
// Windows build cannot set a folder's time (it opens only files), so there the system does it.
inline bool make_old(const std::filesystem::path& path, std::chrono::hours age) {
#ifdef _WIN32
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t;
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  t.QuadPart -=
      static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::seconds>(age).count()) * 10'000'000ULL;
  FILETIME then{t.LowPart, t.HighPart};
  const bool ok = ::SetFileTime(h, nullptr, &then, &then) != 0;
  ::CloseHandle(h);
  return ok;
#else
  std::error_code ec;
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age, ec);
  return !ec;
#endif
}

}  // namespace vireon::testing
