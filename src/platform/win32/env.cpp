// The environment read from the system's block and written through the C runtime (which keeps the
// system's block in step), wide, converted from and to UTF-8.
#include "platform/env.hpp"

#include <stdlib.h>

#include <vector>

#include "platform/win32/wide.hpp"

namespace vireon::platform {

using win32_impl::narrow;
using win32_impl::widen;

std::optional<std::string> env_var(std::string_view name) {
  // The system's block, which also keeps a variable set to the empty text.
  const std::wstring key = widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(key.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

bool set_env_var(std::string_view name, const std::optional<std::string>& value) {
  const std::wstring key = widen(name);
  if (value && !value->empty()) return ::_wputenv_s(key.c_str(), widen(*value).c_str()) == 0;
  // The runtime removes a variable that is given an empty value; the system keeps it empty.
  if (::_wputenv_s(key.c_str(), L"") != 0) return false;
  if (value) return ::SetEnvironmentVariableW(key.c_str(), L"") != 0;
  return true;
}

const char* home_variable() {
  return "USERPROFILE";
}

}  // namespace vireon::platform
