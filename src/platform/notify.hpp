#pragma once
// Desktop notifications: on Linux through the freedesktop notification service of the session
// bus (libnotify), on Windows as the balloon of the program's tray icon.
#include <string>

namespace vireon::platform {

struct Notification {
  std::string app = "Vireon";  // the sending application's name
  std::string title;
  std::string body;
  bool urgent = false;  // a limit passed rather than approached
};

// Shows `note`; false when it could not be shown (no notification service, no tray icon).
// Blocks until the service answered (Linux) or the tray took the request (Windows). May be called
// from any thread.
bool show_notification(const Notification& note);

}  // namespace vireon::platform
