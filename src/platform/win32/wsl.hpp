#pragma once
// What the WSL listing reads, for the Windows tests.
#include <string>
#include <string_view>
#include <vector>

namespace vireon::platform::win32_impl {

// Where WSL registers each distribution, one subkey per distribution under HKCU, with its
// DistributionName and State (1: installed).
inline constexpr const wchar_t* LXSS_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Lxss";

// The names that `wsl.exe --list --running --quiet` printed: UTF-16LE bytes, with or without a
// byte order mark, one name a line (CR LF or LF), blank lines skipped, as UTF-8 in their order.
std::vector<std::string> parse_wsl_list(std::string_view utf16le);

}  // namespace vireon::platform::win32_impl
