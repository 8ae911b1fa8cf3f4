// Single instance per login session: a named mutex in the session's namespace, held (never closed)
// for the life of the process; the system drops it when the process ends.
#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace vireon::platform {

std::filesystem::path instance_lock_path(std::string_view name, const std::filesystem::path& dir) {
  std::string file(name);
  for (char& c : file) {
    if (c == '/' || c == '\\') c = '_';
  }
  file += ".lock";
  return dir / std::filesystem::path(std::u8string(file.begin(), file.end()));
}

InstanceResult acquire_single_instance(std::string_view name, const std::filesystem::path& /*dir*/) {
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
