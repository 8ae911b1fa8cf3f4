// The tray icon through the Ayatana application indicator. The indicator takes its image from a
// file, so the image is written as PNG into the folder the caller names.
#include <libayatana-appindicator/app-indicator.h>

#include <stdexcept>
#include <system_error>

#include "platform/files.hpp"
#include "platform/linux/gui/native.hpp"
#include "platform/tray.hpp"

namespace vireon::platform {
namespace {

constexpr const char* TRAY_ICON_FILE = "tray-icon.png";

struct TrayState {
  AppIndicator* icon = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::function<void()>> actions;  // by entry index; alive as long as the process
};
TrayState TRAY;

void run_entry(GtkMenuItem*, gpointer index) {
  const auto i = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(index));
  if (i < TRAY.actions.size() && TRAY.actions[i]) TRAY.actions[i]();
}

std::filesystem::path write_icon_file(const RgbaImage& image, const std::filesystem::path& dir) {
  const std::string png = encode_png(image);
  if (dir.empty()) throw std::runtime_error("no private folder for the icon file");
  const auto path = dir / TRAY_ICON_FILE;
  if (auto failure = replace_file(dir, path, png, "tray-", ".tmp")) throw std::runtime_error(*failure);
  return path;
}

}  // namespace

void start_tray(const TraySpec& setup) {
  const auto icon_path =
      write_icon_file(setup.image, setup.icon_dir ? setup.icon_dir() : std::filesystem::path());

  std::vector<std::function<void()>> actions;
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* default_item = nullptr;
  for (std::size_t i = 0; i < setup.entries.size(); ++i) {
    const TrayEntry& entry = setup.entries[i];
    GtkWidget* item = nullptr;
    if (entry.label.empty()) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(entry.label.c_str());
      g_signal_connect(item, "activate", G_CALLBACK(run_entry),
                       reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(i)));
    }
    if (i == setup.default_entry) default_item = item;
    actions.push_back(entry.action);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);

  AppIndicator* icon =
      app_indicator_new(setup.name.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (icon == nullptr) throw std::runtime_error("the tray toolkit could not create an icon");
  app_indicator_set_title(icon, setup.tooltip.c_str());
  app_indicator_set_menu(icon, GTK_MENU(menu));
  // The default entry runs on a middle click on the icon.
  if (default_item != nullptr) app_indicator_set_secondary_activate_target(icon, default_item);
  app_indicator_set_status(icon, APP_INDICATOR_STATUS_ACTIVE);

  TRAY.icon = icon;
  TRAY.menu = menu;
  TRAY.actions = std::move(actions);
}

void stop_tray() {
  if (TRAY.icon != nullptr) app_indicator_set_status(TRAY.icon, APP_INDICATOR_STATUS_PASSIVE);
}

void set_tray_tooltip(const std::string& text) {
  // The indicator's title is what notification areas show as its tooltip. g_idle_add is the
  // toolkit's thread-safe way in; the icon itself is only touched on the toolkit's thread.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto* title = static_cast<const std::string*>(data);
        if (TRAY.icon != nullptr) app_indicator_set_title(TRAY.icon, title->c_str());
        return G_SOURCE_REMOVE;
      },
      new std::string(text), [](gpointer data) { delete static_cast<std::string*>(data); });
}

namespace linux_native {

GtkMenu* tray_menu() {
  return TRAY.menu != nullptr ? GTK_MENU(TRAY.menu) : nullptr;
}

std::string tray_title() {
  if (TRAY.icon == nullptr) return {};
  const gchar* title = app_indicator_get_title(TRAY.icon);
  return title != nullptr ? title : "";
}

}  // namespace linux_native
}  // namespace vireon::platform
