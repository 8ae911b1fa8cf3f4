#include "core/paths.hpp"
#include "platform/platform.hpp"

namespace vireon::platform {

bool display_from_env(const std::optional<std::string>& display, const std::optional<std::string>& wayland) {
  return (display && !display->empty()) || (wayland && !wayland->empty());
}

bool has_display() { return display_from_env(core::env("DISPLAY"), core::env("WAYLAND_DISPLAY")); }

}  // namespace vireon::platform
