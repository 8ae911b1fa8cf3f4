#pragma once
// The notification-area icon with its menu. One per process.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/image.hpp"

namespace vireon::platform {

struct TrayEntry {
  std::string label;             // empty: a separator
  std::function<void()> action;  // runs on the toolkit's thread
};

struct TraySpec {
  std::string name;
  std::string tooltip;
  RgbaImage image;
  // The private folder the icon's image file may be written to; asked only by a tray that takes
  // its image from a file (Linux).
  std::function<std::filesystem::path()> icon_dir;
  std::vector<TrayEntry> entries;
  std::size_t default_entry = 0;  // run by the icon's secondary click
};

// Builds and shows the icon on the toolkit's thread; fails (std::runtime_error) when it cannot.
void start_tray(const TraySpec& setup);

// Takes the icon off the notification area; nothing when there is none.
void stop_tray();

// Replaces the icon's tooltip text. May be called from any thread; the change is made on the
// toolkit's thread, and is dropped when there is no icon.
void set_tray_tooltip(const std::string& text);

}  // namespace vireon::platform
