/*
 * Runs the dashboard window of a first launch and, on a second launch, brings the running
 * instance's window forward. run_desktop initialises the GUI, hangs its callbacks on the window,
 * sets up the tray, shows the window and then stays in the window loop until that returns. A web
 * view failure comes back through one of those callbacks to report_view_failed, which puts the
 * same text in the window and in a message box. activate_existing works from another process and
 * has only the window title to go by.
 */
#include "main/desktop.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "main/app.hpp"
#include "main/bridge.hpp"
#include "main/tray.hpp"
#include "main/window.hpp"
#include "platform/gui.hpp"
#include "platform/message_box.hpp"
#include "platform/window.hpp"

namespace vireon::shell {
namespace {

// 15 tries with a 200 ms pause give a first instance that is still starting about 3 seconds to
// open its window.
constexpr int ACTIVATE_TRIES = 15;
constexpr auto ACTIVATE_PAUSE = std::chrono::milliseconds(200);

}  // namespace

std::string_view view_failed_advice(platform::ViewProblem problem) {
  switch (problem) {
    case platform::ViewProblem::engine_missing:
      return "请安装 Microsoft Edge WebView2 运行时（Windows 11 与较新的 Windows 10 已自带）后重新启动 "
             "Vireon。";
    case platform::ViewProblem::engine_broken:
      return "WebView2 运行时或加载器已损坏：请在“设置 → 应用”中修复或重新安装 Microsoft Edge WebView2 "
             "Runtime，然后重新启动 Vireon。";
    case platform::ViewProblem::engine_failed:
      return "WebView2 运行时未能启动：请重新启动 Vireon；仍不行时重启电脑，或修复 Microsoft Edge WebView2 "
             "Runtime。";
    // Leaves the switch for the general advice below, which also answers a value outside the enum.
    case platform::ViewProblem::view_failed:
      break;
  }
  return "面板视图未能创建：请重新启动 Vireon；仍不行时修复 Microsoft Edge WebView2 Runtime。";
}

std::string view_failed_text(platform::ViewProblem problem, const std::string& reason,
                             const std::string& address) {
  return fmt::format(
      "无法在窗口中显示面板：{}。\n\n{}"
      "在此之前面板服务仍在运行，可在浏览器中打开：\n{}\n\n托盘图标仍可用于重新扫描和退出。",
      reason, view_failed_advice(problem), address);
}

void report_view_failed(Window& window, platform::ViewProblem problem, const std::string& reason,
                        const std::string& address) {
  core::log::warning("网页视图无法启动，面板仍可在浏览器中打开 {}：{}", address, reason);
  const std::string text = view_failed_text(problem, reason, address);
  window.show_placeholder(text);
  platform::message_box(text, VIEW_FAILED_CAPTION);
}

std::optional<int> run_desktop(int port) {
  if (!platform::init_gui()) return std::nullopt;

  static const Api api;
  WindowOptions options;
  options.url = fmt::format("http://127.0.0.1:{}/", port);
  // The window lives as long as the process: closing only hides it.
  auto* window = new Window(options, api);
  window->on_loaded = [window] { hook_external_links(*window); };
  window->on_shown = [] {
    // The search for the window may take seconds; it must not hold up the window loop.
    try {
      // The cast picks the overload of fuse_titlebar that takes no arguments. The try covers a
      // thread that cannot be started; the window then works on without the fused title bar.
      std::thread(static_cast<void (*)()>(fuse_titlebar)).detach();
    } catch (const std::exception& e) {
      core::log::warning("fuse_titlebar 失败（不影响使用）:\n{}", e.what());
    }
  };
  window->on_closing = [window] { return on_closing(*window); };
  // The address is captured by value because the window is never deleted and so outlives
  // `options`.
  window->on_view_failed = [window, address = options.url](platform::ViewProblem problem,
                                                           const std::string& reason) {
    report_view_failed(*window, problem, reason, address);
  };

  // Set before setup_tray, so that a notice raised during the tray's setup already has a way to
  // the user.
  set_no_tray_notice([](const std::string& text) { platform::message_box(text, NO_TRAY_CAPTION); });
  setup_tray(*window, port);
  window->show();
  platform::run_gui_loop();
  core::log::info("窗口已关闭，进程退出");
  return 0;
}

bool activate_existing() {
  try {
    std::optional<platform::WindowHandle> window;
    // Stops at the first hit. The pause follows the last miss too, so a failed search takes the
    // full 3 seconds.
    for (int i = 0; i < ACTIVATE_TRIES && !window; ++i) {
      window = platform::find_window(WINDOW_TITLE);
      if (!window) std::this_thread::sleep_for(ACTIVATE_PAUSE);
    }
    if (!window) {
      core::log::warning("二次启动：未找到已有实例的窗口句柄");
      return false;
    }
    // A minimised window is restored and a hidden one, such as one closed to the tray, is shown. A
    // window already on screen keeps its state and is only brought to the front.
    if (platform::is_iconic(*window)) {
      platform::show_window(*window, platform::RESTORE_WINDOW);
    } else if (!platform::is_visible(*window)) {
      platform::show_window(*window, platform::SHOW_WINDOW);
    }
    platform::force_foreground(*window);
    core::log::info("二次启动：已唤起已有窗口 hwnd={}", *window);
    return true;
  } catch (const std::exception& e) {
    core::log::warning("二次启动唤起窗口失败（不影响已在运行的实例）:\n{}", e.what());
    return false;
  }
}

}  // namespace vireon::shell
