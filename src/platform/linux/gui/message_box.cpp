// The information dialog: a GTK message dialog run modally on the calling thread.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "platform/message_box.hpp"
#include "platform/platform.hpp"

namespace vireon::platform {
namespace {

void to_stderr(std::string_view text, std::string_view caption) {
  // The views need not end in NUL, so the precision gives each length.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(),
               static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace

// Blocks until the dialog is closed. Without a display, or when GTK cannot start, the text goes to
// stderr instead.
void message_box(std::string_view text, std::string_view caption) {
  if (!has_display()) return to_stderr(text, caption);
  gdk_set_allowed_backends("x11");
  if (gtk_init_check(nullptr, nullptr) == FALSE) return to_stderr(text, caption);
  const std::string body(text);
  const std::string title(caption);
  // The "%s" keeps percent signs in the text from being read as format directives.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  // The events left over are handled next, so the dialog vanishes even if no main loop runs
  // afterwards.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending() != FALSE) gtk_main_iteration();
}

}  // namespace vireon::platform
