#include "platform/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace vireon::platform {

namespace {

int fd_of(Stream stream) {
  return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

bool is_terminal(Stream stream) {
  return ::isatty(fd_of(stream)) == 1;
}

int terminal_columns(Stream stream) {
  if (!is_terminal(stream)) return 0;
  winsize ws{};
  if (::ioctl(fd_of(stream), TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace vireon::platform
