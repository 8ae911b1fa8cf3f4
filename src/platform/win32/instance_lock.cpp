// Single instance per login session: a named mutex in the session's namespace, held (never closed)
// for the life of the process; the system drops it when the process ends.
#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace vireon::platform {

std::filesystem::path instance_lock_path(std::string_view name, const std::optional<std::string>& runtime_dir,
                                         const std::filesystem::path& temp, std::string_view user) {
  std::string file(name);
  for (char& c : file) {
    if (c == '/' || c == '\\') c = '_';
  }
  const auto u8 = [](const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
  };
  if (runtime_dir && !runtime_dir->empty()) return u8(*runtime_dir) / u8(file + ".lock");
  return temp / u8(file + "-" + std::string(user) + ".lock");
}

InstanceResult acquire_single_instance(std::string_view name) {
  static HANDLE held = nullptr;
  if (held != nullptr) return InstanceResult::acquired;
  std::string local(name);
  if (local.rfind("Local\\", 0) != 0 && local.rfind("Global\\", 0) != 0) local = "Local\\" + local;
  const HANDLE h = ::CreateMutexW(nullptr, FALSE, win32_impl::widen(local).c_str());
  if (h == nullptr) return InstanceResult::failed;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    return InstanceResult::already_exists;
  }
  held = h;
  return InstanceResult::acquired;
}

}  // namespace vireon::platform
