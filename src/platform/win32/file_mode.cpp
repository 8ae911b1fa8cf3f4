// File modes on Windows: no permission bits to set, and whether the account may change a folder's
// entries is learnt by trying (the folder's access list, inherited rights, a read-only volume and
// redirection all count, and only the attempt takes every one into account).
#include "platform/file_mode.hpp"

#include <atomic>
#include <string>
#include <system_error>

#include "platform/win32/wide.hpp"

namespace vireon::platform {

bool may_change_entries(const std::filesystem::path& dir) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L".vr-probe-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(counter++);
  const std::filesystem::path probe = dir / name;
  // Removed when closed; hidden and temporary, so nobody sees it meanwhile.
  const HANDLE h =
      ::CreateFileW(probe.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

bool set_file_mode(const std::filesystem::path& /*path*/, unsigned /*mode*/) {
  // Whether a file runs depends on its name, and who may write it on the folder's access list.
  return true;
}

std::optional<std::string> make_private_dir(const std::filesystem::path& dir) {
  // The profile's folders are the account's own; the folder has to exist and be one.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) {
    return "cannot create folder " + win32_impl::narrow(dir.wstring()) + (ec ? ": " + ec.message() : "");
  }
  return std::nullopt;
}

}  // namespace vireon::platform
