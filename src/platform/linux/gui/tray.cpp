// The tray icon through the Ayatana application indicator. The indicator takes its image from a
// file, so the image is written as PNG into the folder the caller names. Where the desktop offers
// no StatusNotifier host (an XEmbed tray: openbox, many lightweight panels) the indicator falls back
// to a GtkStatusIcon; a subclass of the indicator catches that icon to give it a real tooltip,
// which the indicator itself never sets. The first menu line is the status text, not clickable.
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/files.hpp"
#include "platform/linux/gui/native.hpp"
#include "platform/tray.hpp"

namespace vireon::platform {
namespace {

constexpr const char* TRAY_ICON_FILE = "tray-icon.png";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";

struct TrayState {
  AppIndicator* icon = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* status_item = nullptr;            // the first, insensitive line; null without status
  GtkStatusIcon* fallback = nullptr;           // the XEmbed icon while the indicator uses one
  std::string tooltip;                         // on the toolkit's thread only
  std::filesystem::path icon_dir;              // where the image files go
  std::vector<std::function<void()>> actions;  // by entry index; alive as long as the process
};
TrayState TRAY;

AppIndicatorClass* PARENT_CLASS = nullptr;

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void set_fallback_tooltip() {
  if (TRAY.fallback != nullptr) gtk_status_icon_set_tooltip_text(TRAY.fallback, TRAY.tooltip.c_str());
}
G_GNUC_END_IGNORE_DEPRECATIONS

GtkStatusIcon* fallback_with_tooltip(AppIndicator* self) {
  GtkStatusIcon* icon = PARENT_CLASS->fallback != nullptr ? PARENT_CLASS->fallback(self) : nullptr;
  TRAY.fallback = icon;
  set_fallback_tooltip();
  return icon;
}

void unfallback(AppIndicator* self, GtkStatusIcon* icon) {
  TRAY.fallback = nullptr;
  if (PARENT_CLASS->unfallback != nullptr) PARENT_CLASS->unfallback(self, icon);
}

void indicator_class_init(gpointer klass, gpointer) {
  PARENT_CLASS = static_cast<AppIndicatorClass*>(g_type_class_peek_parent(klass));
  auto* own = static_cast<AppIndicatorClass*>(klass);
  own->fallback = fallback_with_tooltip;
  own->unfallback = unfallback;
}

GType indicator_type() {
  static const GType type = [] {
    GTypeQuery parent{};
    g_type_query(APP_INDICATOR_TYPE, &parent);
    return g_type_register_static_simple(APP_INDICATOR_TYPE, "VireonTrayIndicator", parent.class_size,
                                         indicator_class_init, parent.instance_size, nullptr,
                                         static_cast<GTypeFlags>(0));
  }();
  return type;
}

void run_entry(GtkMenuItem*, gpointer index) {
  const auto i = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(index));
  if (i < TRAY.actions.size() && TRAY.actions[i]) TRAY.actions[i]();
}

std::filesystem::path write_icon_file(const RgbaImage& image, const std::filesystem::path& dir,
                                      const std::string& name = TRAY_ICON_FILE) {
  const std::string png = encode_png(image);
  if (dir.empty()) throw std::runtime_error("no private folder for the icon file");
  const auto path = dir / name;
  if (auto failure = replace_file(dir, path, png, "tray-", ".tmp"))
    throw std::runtime_error("the tray image cannot be written to " + path.string() + ": " + *failure);
  return path;
}

void set_texts(const std::string& tooltip, const std::string& status) {
  TRAY.tooltip = tooltip;
  if (TRAY.icon != nullptr) app_indicator_set_title(TRAY.icon, tooltip.c_str());
  set_fallback_tooltip();
  if (TRAY.status_item != nullptr) gtk_menu_item_set_label(GTK_MENU_ITEM(TRAY.status_item), status.c_str());
}

struct Texts {
  std::string tooltip, status;
};

}  // namespace

void start_tray(const TraySpec& setup) {
  const auto icon_path =
      write_icon_file(setup.image, setup.icon_dir ? setup.icon_dir() : std::filesystem::path());

  std::vector<std::function<void()>> actions;
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* status_item = nullptr;
  if (!setup.status.empty()) {
    status_item = gtk_menu_item_new_with_label(setup.status.c_str());
    gtk_widget_set_sensitive(status_item, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), status_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  }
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

  TRAY.tooltip = setup.tooltip;
  TRAY.icon_dir = icon_path.parent_path();
  TRAY.actions = std::move(actions);
  auto* icon =
      static_cast<AppIndicator*>(g_object_new(indicator_type(), "id", setup.name.c_str(), "category",
                                              "ApplicationStatus", "icon-name", icon_path.c_str(), nullptr));
  if (icon == nullptr) throw std::runtime_error("the tray toolkit could not create an icon");
  app_indicator_set_title(icon, setup.tooltip.c_str());
  app_indicator_set_menu(icon, GTK_MENU(menu));
  // The default entry runs on a middle click on the icon.
  if (default_item != nullptr) app_indicator_set_secondary_activate_target(icon, default_item);
  app_indicator_set_status(icon, APP_INDICATOR_STATUS_ACTIVE);

  TRAY.icon = icon;
  TRAY.menu = menu;
  TRAY.status_item = status_item;
}

void stop_tray() {
  if (TRAY.icon != nullptr) app_indicator_set_status(TRAY.icon, APP_INDICATOR_STATUS_PASSIVE);
}

void set_tray_texts(const std::string& tooltip, const std::string& status) {
  // g_idle_add is the toolkit's thread-safe way in; the icon itself is only touched on the
  // toolkit's thread.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto* texts = static_cast<const Texts*>(data);
        set_texts(texts->tooltip, texts->status);
        return G_SOURCE_REMOVE;
      },
      new Texts{tooltip, status}, [](gpointer data) { delete static_cast<Texts*>(data); });
}

void set_tray_image(const RgbaImage& image, const std::string& name) {
  struct Change {
    RgbaImage image;
    std::string name;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto* change = static_cast<const Change*>(data);
        if (TRAY.icon == nullptr || TRAY.icon_dir.empty()) return G_SOURCE_REMOVE;
        try {
          const auto path =
              write_icon_file(change->image, TRAY.icon_dir, "tray-icon-" + change->name + ".png");
          app_indicator_set_icon_full(TRAY.icon, path.c_str(), change->name.c_str());
        } catch (const std::exception&) {
          // the icon keeps its image
        }
        return G_SOURCE_REMOVE;
      },
      new Change{image, name}, [](gpointer data) { delete static_cast<Change*>(data); });
}

std::string tray_host_note() {
  // Asked on the session bus and the X display: a StatusNotifier watcher, else an XEmbed tray.
  bool watcher = false;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", WATCHER_NAME), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (reply != nullptr) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      watcher = owned != FALSE;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  if (watcher) return {};
  bool xembed = false;
  if (GdkScreen* screen = gdk_screen_get_default(); screen != nullptr && GDK_IS_X11_SCREEN(screen)) {
    Display* display = GDK_SCREEN_XDISPLAY(screen);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(GDK_SCREEN_XNUMBER(screen));
    const Atom atom = XInternAtom(display, selection.c_str(), False);
    xembed = XGetSelectionOwner(display, atom) != None;
  }
  if (xembed) return {};
  return "桌面没有通知区域（既无 StatusNotifier 宿主，也无 XEmbed 托盘），托盘图标要等通知区域出现后才可见";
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

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
std::optional<std::string> tray_fallback_tooltip() {
  if (TRAY.fallback == nullptr) return std::nullopt;
  gchar* text = gtk_status_icon_get_tooltip_text(TRAY.fallback);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace linux_native
}  // namespace vireon::platform
