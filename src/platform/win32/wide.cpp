// Text conversions with the system's own UTF-8 code page, error messages and the account's SID.
#include "platform/win32/wide.hpp"

#include <sddl.h>

#include <vector>

namespace vireon::platform::win32_impl {

// Converts text between UTF-8 and UTF-16 in two passes, one call to measure and one to fill, and
// builds on that to give system error messages as UTF-8. The account's SID is read from the
// process token with the same measure-then-fill pattern.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  // With an explicit length no terminator is counted, so n is exactly the size of the result.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  // Inserts are ignored because no arguments are passed for placeholders such as %1 in a message.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n > 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() &&
         (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  // A code without a system message still gives a usable text, for example "error 12345".
  if (text.empty()) return "error " + std::to_string(code);
  return narrow(text);
}

std::wstring account_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // Sized by the call above, since the SID's bytes follow the TOKEN_USER structure; User.Sid
  // points into this buffer.
  std::vector<unsigned char> buf(size);
  std::wstring out;
  if (size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return out;
}

}  // namespace vireon::platform::win32_impl
