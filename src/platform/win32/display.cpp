// A process shows windows when its window station is the interactive, visible one (not a service's).
#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace vireon::platform {

bool display_from_env(const std::optional<std::string>& display, const std::optional<std::string>& wayland) {
  return (display && !display->empty()) || (wayland && !wayland->empty());
}

bool has_display() {
  USEROBJECTFLAGS flags{};
  HWINSTA station = ::GetProcessWindowStation();
  if (station == nullptr) return false;
  if (!::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) return true;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace vireon::platform
