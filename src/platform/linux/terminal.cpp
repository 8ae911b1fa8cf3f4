/*
 * Tells whether an output stream is a terminal and how wide it is, and hands over the program's
 * arguments unconverted.
 */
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

void use_utf8_console() {}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  // Skips the program name; with argc at 0 or 1 the list is empty.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

// 0 stands for no terminal or an unknown width, so callers must handle it before dividing or
// wrapping.
int terminal_columns(Stream stream) {
  if (!is_terminal(stream)) return 0;
  winsize ws{};
  if (::ioctl(fd_of(stream), TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace vireon::platform
