#pragma once
// Files that are no regular files, and the reach of file permissions, for tests of what the
// readers refuse. A FIFO exists on Linux only; the stand-in on Windows is the NUL device, which is
// no regular file either and which every program can open.
#include <filesystem>

#ifndef _WIN32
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

}  // namespace vireon::testing
