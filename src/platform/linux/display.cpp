/*
 * Judges from two environment variables alone whether a display is available, without connecting
 * to one.
 */
#include <cstdlib>

#include "platform/platform.hpp"

namespace vireon::platform {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Either variable suffices; one set to an empty string counts as unset.
bool display_from_env(const std::optional<std::string>& display, const std::optional<std::string>& wayland) {
  return (display && !display->empty()) || (wayland && !wayland->empty());
}

bool has_display() {
  return display_from_env(env("DISPLAY"), env("WAYLAND_DISPLAY"));
}

}  // namespace vireon::platform
