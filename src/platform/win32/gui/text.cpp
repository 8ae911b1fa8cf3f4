// UTF-8 and UTF-16 conversion through the system's code-page functions.
#include <vector>

#include "platform/win32/gui/native.hpp"

namespace vireon::platform::win32_native {

// Converts in two calls each way: the first, without a buffer, returns the length needed, and the
// second fills a string of that size. Empty input returns early because the system functions treat
// length 0 as an error.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  // With flags 0, malformed UTF-8 is replaced by U+FFFD instead of failing the call.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

HINSTANCE instance() {
  return GetModuleHandleW(nullptr);
}

}  // namespace vireon::platform::win32_native
