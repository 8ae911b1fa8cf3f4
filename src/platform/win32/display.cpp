// A Windows logon session always has its desktop: the window and tray are always tried.
#include "platform/platform.hpp"

namespace vireon::platform {

bool display_from_env(const std::optional<std::string>& display, const std::optional<std::string>& wayland) {
  return (display && !display->empty()) || (wayland && !wayland->empty());
}

bool has_display() {
  return true;
}

}  // namespace vireon::platform
