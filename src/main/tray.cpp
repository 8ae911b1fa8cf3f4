#include <httplib.h>  // before any header that may pull in X11

#include "main/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "main/window.hpp"

namespace vireon::shell {
namespace {

constexpr int API_TIMEOUT_SECONDS = 4;
constexpr const char* TRAY_NAME = "Vireon";
constexpr const char* TRAY_TOOLTIP = "Vireon";
constexpr const char* TRAY_ICON_FILE = "tray-icon.png";

// What the tray knows: its icon, the window and the service's port; filled once by setup_tray.
struct TrayState {
  AppIndicator* icon = nullptr;
  GtkWidget* menu = nullptr;
  Window* window = nullptr;
  int port = 0;
};
TrayState TRAY;

std::mutex DISCARD_MU;
std::function<void()> DISCARD_STAGED;

// Menu actions run on the toolkit's thread; the rescan waits for the service and therefore runs
// on a short thread of its own so the window never stalls.
void show_panel(GtkMenuItem*, gpointer) {
  try {
    if (TRAY.window != nullptr) TRAY.window->show();
  } catch (...) {
  }
}

void rescan(GtkMenuItem*, gpointer) {
  const int port = TRAY.port;
  try {
    std::thread([port] {
      pthread_setname_np(pthread_self(), "vr-tray");
      api_get(port, "/api/reload");
    }).detach();
  } catch (...) {
  }
}

void check_update(GtkMenuItem*, gpointer) {
  if (TRAY.window == nullptr) return;
  try {
    TRAY.window->show();
  } catch (...) {
  }
  try {
    TRAY.window->run_script(std::string(CHECK_UPDATE_SCRIPT));
  } catch (...) {
  }
}

void quit(GtkMenuItem*, gpointer) { quit_all(); }

GtkWidget* menu_item(std::string_view label, GCallback action) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
  g_signal_connect(item, "activate", action, nullptr);
  return item;
}

// The tray takes its image from a file: the 64 × 64 image is written into the log folder.
std::filesystem::path write_tray_png(const RgbaImage& img) {
  GBytes* bytes = g_bytes_new(img.pixels.data(), img.pixels.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height, img.width * 4);
  g_bytes_unref(bytes);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* err = nullptr;
  const bool ok = gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "png", &err, nullptr) != 0;
  g_object_unref(pb);
  if (!ok) {
    std::string msg = err != nullptr ? err->message : "encoding failed";
    if (err != nullptr) g_error_free(err);
    throw std::runtime_error("tray image: " + msg);
  }
  const std::string png(buffer, size);
  g_free(buffer);
  const auto dir = core::log_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto path = dir / TRAY_ICON_FILE;
  if (auto failure = core::write_atomic(path, png, "tray-", ".tmp")) throw std::runtime_error(*failure);
  return path;
}

}  // namespace

RgbaImage tray_image() { return load_icon(core::resource_dir() / "icon.ico", TRAY_ICON_SIZE); }

std::optional<int> api_get(int port, const std::string& path) {
  try {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(API_TIMEOUT_SECONDS, 0);
    client.set_read_timeout(API_TIMEOUT_SECONDS, 0);
    client.set_write_timeout(API_TIMEOUT_SECONDS, 0);
    const auto res = client.Get(path.c_str());
    if (!res) return std::nullopt;
    return res->status;
  } catch (...) {
    return std::nullopt;
  }
}

void setup_tray(Window& window, int port) {
  try {
    const RgbaImage image = tray_image();
    const auto icon_path = write_tray_png(image);

    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show = menu_item(TRAY_SHOW, G_CALLBACK(show_panel));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(TRAY_RESCAN, G_CALLBACK(rescan)));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(TRAY_CHECK_UPDATE, G_CALLBACK(check_update)));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(TRAY_QUIT, G_CALLBACK(quit)));
    gtk_widget_show_all(menu);

    AppIndicator* icon =
        app_indicator_new(TRAY_NAME, icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (icon == nullptr) throw std::runtime_error("the tray toolkit could not create an icon");
    app_indicator_set_title(icon, TRAY_TOOLTIP);
    app_indicator_set_menu(icon, GTK_MENU(menu));
    // The showing entry is the default: a middle click on the icon runs it.
    app_indicator_set_secondary_activate_target(icon, show);
    app_indicator_set_status(icon, APP_INDICATOR_STATUS_ACTIVE);

    TRAY.icon = icon;
    TRAY.menu = menu;
    TRAY.window = &window;
    TRAY.port = port;
    core::log::info("托盘已启动");
  } catch (const std::exception& e) {
    core::log::warning("托盘初始化失败（不影响主功能）:\n{}", e.what());
  }
}

bool on_closing(Window& window) {
  try {
    window.hide();
    core::log::info("窗口隐藏到托盘");
  } catch (const std::exception& e) {
    core::log::warning("隐藏到托盘失败:\n{}", e.what());
  }
  return false;
}

void set_discard_staged(std::function<void()> discard) {
  std::lock_guard lock(DISCARD_MU);
  DISCARD_STAGED = std::move(discard);
}

void quit_all() {
  core::log::info("托盘退出：开始清理全部后台");
  try {
    std::function<void()> discard;
    {
      std::lock_guard lock(DISCARD_MU);
      discard = DISCARD_STAGED;
    }
    if (discard) discard();
  } catch (const std::exception& e) {
    core::log::warning("清理暂存更新包失败（忽略）:\n{}", e.what());
  } catch (...) {
    core::log::warning("清理暂存更新包失败（忽略）:\n{}", "unknown failure");
  }
  try {
    if (TRAY.window != nullptr) TRAY.window->destroy();
  } catch (...) {
  }
  try {
    if (TRAY.icon != nullptr) app_indicator_set_status(TRAY.icon, APP_INDICATOR_STATUS_PASSIVE);
  } catch (...) {
  }
  core::log::info("托盘退出：立即结束进程 exit code=0");
  std::_Exit(0);
}

GtkMenu* tray_menu() { return TRAY.menu != nullptr ? GTK_MENU(TRAY.menu) : nullptr; }

}  // namespace vireon::shell
