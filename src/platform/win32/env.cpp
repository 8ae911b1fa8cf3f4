// The environment read and written wide through the C runtime (which keeps the system's copy in
// step), converted from and to UTF-8.
#include "platform/env.hpp"

#include <stdlib.h>

#include "platform/win32/wide.hpp"

namespace vireon::platform {

using win32_impl::narrow;
using win32_impl::widen;

std::optional<std::string> env_var(std::string_view name) {
  const wchar_t* v = ::_wgetenv(widen(name).c_str());
  if (v == nullptr) return std::nullopt;
  return narrow(v);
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
