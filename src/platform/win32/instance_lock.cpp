// Single instance per logon session: a named mutex in the session's namespace ("Local\"). The
// handle stays open for the life of the process; the system releases it when the process ends.
#include "platform/platform.hpp"

#include <windows.h>

namespace vireon::platform {

std::filesystem::path instance_lock_path(std::string_view name, const std::optional<std::string>& runtime_dir,
                                         const std::filesystem::path& temp, std::string_view user) {
  std::string file(name);
  for (char& c : file) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (runtime_dir && !runtime_dir->empty()) return std::filesystem::path(*runtime_dir) / (file + ".lock");
  return temp / (file + "-" + std::string(user) + ".lock");
}

InstanceResult acquire_single_instance(std::string_view name) {
  static HANDLE held = nullptr;  // never closed: closing would let a second instance start
  static InstanceResult result = InstanceResult::failed;
  if (held != nullptr) return result;
  const std::string full = "Local\\" + std::string(name);
  const int n = MultiByteToWideChar(CP_UTF8, 0, full.data(), static_cast<int>(full.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, full.data(), static_cast<int>(full.size()), wide.data(), n);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide.c_str());
  const DWORD error = GetLastError();
  if (mutex == nullptr) return InstanceResult::failed;
  held = mutex;  // kept in both cases: the handle of a second instance dies with its process
  result = error == ERROR_ALREADY_EXISTS ? InstanceResult::already_exists : InstanceResult::acquired;
  return result;
}

}  // namespace vireon::platform
