// A console is a terminal; files, pipes and the NUL device are not.
#include "platform/terminal.hpp"

#include "platform/win32/wide.hpp"
// after windows.h, which it needs
#include <shellapi.h>

namespace vireon::platform {

namespace {

// Answers questions about the process's console: whether a stream is one, how wide it is, and
// which UTF-8 arguments the command line holds.
HANDLE handle_of(Stream stream) {
  return ::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

// GetConsoleMode succeeds only on a console handle, which rules out redirected streams.
bool is_terminal(Stream stream) {
  DWORD mode = 0;
  const HANDLE h = handle_of(stream);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

void use_utf8_console() {
  ::SetConsoleOutputCP(CP_UTF8);
}

// Reads the UTF-16 command line instead of argv, and starts at 1 to leave out the program name.
std::vector<std::string> utf8_arguments(int, char**) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 1; wide != nullptr && i < n; ++i) out.push_back(win32_impl::narrow(wide[i]));
  if (wide != nullptr) ::LocalFree(wide);
  return out;
}

int terminal_columns(Stream stream) {
  if (!is_terminal(stream)) return 0;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(handle_of(stream), &info)) return 0;
  // Both edges are inclusive: 0 to 119 is 120 columns.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace vireon::platform
