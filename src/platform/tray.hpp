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
  std::string status;  // the menu's first line, not clickable; none when empty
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

// Replaces the icon's tooltip text and the menu's status line (when the icon was made with one).
// May be called from any thread; the change is made on the toolkit's thread, and is dropped when
// there is no icon.
void set_tray_texts(const std::string& tooltip, const std::string& status);

// Replaces the icon's image (a budget level's colour); from any thread, dropped when there is no
// icon. `name` tells the images apart (a tray that takes its image from a file keeps one file per
// name, since the shell may hold on to an image by its file's name).
void set_tray_image(const RgbaImage& image, const std::string& name);

// Why an icon made now could not be seen (the desktop has no notification area of any kind the
// toolkit serves); empty when one is there or the system cannot tell.
std::string tray_host_note();

}  // namespace vireon::platform
