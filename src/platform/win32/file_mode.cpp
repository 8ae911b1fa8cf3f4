// File modes on Windows: no permission bits to set, and whether the account may change a folder's
// entries is learnt by trying (the folder's access list, inherited rights, a read-only volume and
// redirection all count, and only the attempt takes every one into account).
#include "platform/file_mode.hpp"

#include <atomic>
#include <random>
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

std::optional<std::filesystem::path> make_unique_dir(const std::filesystem::path& parent,
                                                     std::string_view name) {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof ALPHABET - 2);
  std::string base(name);
  if (base.size() >= 6 && base.compare(base.size() - 6, 6, "XXXXXX") == 0) base.resize(base.size() - 6);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string letters(6, 'x');
    for (char& c : letters) c = ALPHABET[pick(gen)];
    const std::string full = base + letters;
    const std::filesystem::path p = parent / std::filesystem::path(std::u8string(full.begin(), full.end()));
    // CreateDirectoryW fails on a name that is taken, so the folder is new.
    if (::CreateDirectoryW(p.c_str(), nullptr)) return p;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vireon::platform
