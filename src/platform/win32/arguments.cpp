// The wide entry point's arguments as UTF-8.
#include "platform/process.hpp"
#include "platform/win32/wide.hpp"

namespace vireon::platform {

std::vector<std::string> utf8_arguments(int argc, const wchar_t* const* argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(win32_impl::narrow(argv[i] != nullptr ? argv[i] : L""));
  return out;
}

}  // namespace vireon::platform
