#include "platform/host.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace vireon::platform {

std::string host_name() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 64] = {};
  DWORD size = static_cast<DWORD>(sizeof buf / sizeof buf[0]);
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &size)) return {};
  return win32_impl::narrow(std::wstring_view(buf, size));
}

}  // namespace vireon::platform
