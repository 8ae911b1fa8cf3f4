#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace vireon::core {

std::optional<std::string> write_atomic(const std::filesystem::path& target, std::string_view content,
                                        std::string_view prefix, std::string_view suffix) {
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  std::string templ = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const int fd = mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return std::string("cannot create temporary file: ") + std::strerror(errno);
  const std::string tmp(buf.data());
  auto fail = [&](const char* what) {
    const std::string msg = std::string(what) + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return msg;
  };
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return fail("write failed");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0644);
  if (::fsync(fd) != 0 && errno != EINVAL) {
    ::close(fd);
    return fail("fsync failed");
  }
  if (::close(fd) != 0) return fail("close failed");
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename failed");
  return std::nullopt;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

}  // namespace vireon::core
