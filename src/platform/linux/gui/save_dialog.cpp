// The save dialog: GTK's file chooser, run modally on the toolkit's thread.
#include <gtk/gtk.h>

#include "platform/linux/gui/native.hpp"
#include "platform/save_dialog.hpp"

namespace vireon::platform {

std::optional<std::filesystem::path> choose_save_path(const SaveDialog& dialog) {
  GtkWidget* chooser =
      gtk_file_chooser_dialog_new(dialog.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "取消",
                                  GTK_RESPONSE_CANCEL, "保存", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  // GTK asks before an existing file is chosen, so a returned path may name a file that the user
  // agreed to overwrite.
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  gtk_file_chooser_set_current_name(fc, dialog.default_name.c_str());
  // The documents folder is null when the desktop has none configured; the string belongs to GLib
  // and is not freed.
  if (const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); docs != nullptr) {
    gtk_file_chooser_set_current_folder(fc, docs);
  } else {
    gtk_file_chooser_set_current_folder(fc, g_get_home_dir());
  }
  if (!dialog.pattern.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, dialog.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, dialog.pattern.c_str());
    gtk_file_chooser_add_filter(fc, filter);
  }
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(chooser), TRUE);
  std::optional<std::filesystem::path> chosen;
  // gtk_dialog_run keeps handling events until the user answers. Cancelling or closing the dialog
  // leaves chosen empty, as does a choice without a local file name.
  if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(fc); name != nullptr) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  // The response does not destroy the dialog, so this must run on each outcome.
  gtk_widget_destroy(chooser);
  return chosen;
}

}  // namespace vireon::platform
