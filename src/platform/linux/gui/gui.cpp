// GTK start (X11 backend only) and the main loop.
#include <gtk/gtk.h>

#include "platform/gui.hpp"
#include "platform/window.hpp"

namespace vireon::platform {

bool init_gui() {
  init_window_support();
  gdk_set_allowed_backends("x11");
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

void run_gui_loop() {
  gtk_main();
}

}  // namespace vireon::platform
