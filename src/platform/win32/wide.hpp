#pragma once
// UTF-8 and UTF-16 text, the handle inside a FileHandle and the system's error messages; private to
// the Windows sources.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/file_handle.hpp"

namespace vireon::platform::win32_impl {

// UTF-8 to UTF-16; bytes that are no UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view wide);
// The system's message for an error code, as UTF-8 without the trailing line break.
std::string error_text(DWORD code);
// The current account's security identifier as text ("S-1-5-21-..."), empty when unknown.
std::wstring account_sid();

inline HANDLE handle_of(const FileHandle& f) noexcept {
  return reinterpret_cast<HANDLE>(f.native());
}

inline FileHandle::Native native_of(HANDLE h) noexcept {
  return reinterpret_cast<FileHandle::Native>(h);
}

// FILETIME (100 ns steps since 1601-01-01 UTC) as nanoseconds since 1970-01-01 UTC.
inline std::int64_t filetime_ns(const FILETIME& t) noexcept {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  constexpr std::int64_t EPOCH_DIFF = 116444736000000000LL;  // 1601 to 1970 in 100 ns steps
  return (static_cast<std::int64_t>(ticks) - EPOCH_DIFF) * 100;
}

}  // namespace vireon::platform::win32_impl
