#include "main/tray.hpp"

#include <httplib.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "main/window.hpp"
#include "platform/process.hpp"

namespace vireon::shell {
namespace {

constexpr int API_TIMEOUT_SECONDS = 4;
constexpr const char* TRAY_NAME = "Vireon";
constexpr const char* TRAY_TOOLTIP = "Vireon";

// What the tray's actions work on: the window and the service's port; filled by setup_tray.
struct TrayState {
  Window* window = nullptr;
  int port = 0;
};
TrayState TRAY;

std::mutex DISCARD_MU;
std::function<void()> DISCARD_STAGED;

// Menu actions run on the toolkit's thread; the rescan waits for the service and therefore runs
// on a short thread of its own so the window never stalls.
void show_panel() {
  try {
    if (TRAY.window != nullptr) TRAY.window->show();
  } catch (...) {
  }
}

void rescan() {
  const int port = TRAY.port;
  try {
    std::thread([port] {
      platform::set_thread_name("vr-tray");
      api_get(port, "/api/reload");
    }).detach();
  } catch (...) {
  }
}

void check_update() {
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

void quit() {
  quit_all();
}

}  // namespace

std::vector<platform::TrayEntry> tray_entries() {
  return {
      {std::string(TRAY_SHOW), show_panel},
      {std::string(TRAY_RESCAN), rescan},
      {std::string(TRAY_CHECK_UPDATE), check_update},
      {"", nullptr},
      {std::string(TRAY_QUIT), quit},
  };
}

RgbaImage tray_image() {
  return load_icon(core::resource_dir() / "icon.ico", TRAY_ICON_SIZE);
}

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
    platform::TraySpec setup;
    setup.name = TRAY_NAME;
    setup.tooltip = TRAY_TOOLTIP;
    setup.image = image;
    // The tray may take its image from a file: it goes into the log folder.
    setup.icon_dir = core::log_dir();
    setup.entries = tray_entries();
    setup.default_entry = 0;  // the showing entry: a middle click on the icon runs it
    platform::start_tray(setup);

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
    platform::stop_tray();
  } catch (...) {
  }
  core::log::info("托盘退出：立即结束进程 exit code=0");
  std::_Exit(0);
}

}  // namespace vireon::shell
