#pragma once
// The tray icon and close-to-tray: closing the window hides it; the tray shows it again, asks the
// service to rescan, opens the page's update check, and quits the whole program.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/figures.hpp"
#include "core/json.hpp"
#include "main/icon.hpp"
#include "platform/tray.hpp"

namespace vireon::shell {

class Window;

inline constexpr int TRAY_ICON_SIZE = 64;

// Labels of the tray menu, in menu order (the separator sits before the last).
inline constexpr std::string_view TRAY_SHOW = "显示面板";
inline constexpr std::string_view TRAY_RESCAN = "重新扫描数据源";
inline constexpr std::string_view TRAY_CHECK_UPDATE = "检查更新";
inline constexpr std::string_view TRAY_QUIT = "退出（结束全部后台）";

// Script of the "check for updates" entry: opens the settings view, then starts the page's check.
inline constexpr std::string_view CHECK_UPDATE_SCRIPT =
    "(function(){try{document.getElementById('settingsBtn').click();"
    "document.getElementById('updBtn').click();}catch(e){}})();";

// The tray menu's entries in menu order (an empty label is the separator) with their actions on
// the window and port `setup_tray` was given; entry 0 is the default one.
std::vector<platform::TrayEntry> tray_entries();

// icon.ico from the resource folder as a 64 × 64 RGBA image; fails when it cannot be read.
RgbaImage tray_image();

// GET http://127.0.0.1:<port><path> with a 4-second time-out: the status, or nullopt on failure.
std::optional<int> api_get(int port, const std::string& path);

// GET as `api_get`: the body of a 200 reply, else nullopt.
std::optional<std::string> api_get_body(int port, const std::string& path);

// Script the tray's rescan runs in the page with the service's reply to /api/reload: the page's
// vireonFollowBuild, when it has one, follows that build at once.
std::string follow_build_script(const std::string& reply);

// Builds and starts the tray icon for `window`; never fails (a failure is logged as a warning).
// Its tooltip is the last one `show_usage_in_tray` made, "Vireon" before any.
void setup_tray(Window& window, int port);

// The tokens and cost of the matrix rows dated `today` (YYYY-MM-DD), the cost in `display`: the
// tray menu's first line.
std::string usage_status(const core::Json& payload, std::string_view today,
                         const core::figures::Display& display = {});

// The tray's tooltip for a summary payload: "Vireon", then `usage_status` on a line of its own.
std::string usage_tooltip(const core::Json& payload, std::string_view today);

// Puts today's usage of `payload` (a stored build) into the tray's tooltip; from any thread. Before
// the tray is up the text is kept for it.
void show_usage_in_tray(const core::Json& payload, const core::figures::Display& display = {});

// Colours the tray icon for the highest budget level (0, 80 amber, 100 red); from any thread.
// Before the tray is up the level is kept for it.
void show_budget_level(int level);

// True when setup_tray ran and could not make the icon.
bool tray_missing();

// The closing handler: hides the window and cancels the close (false). Without a tray icon it
// shows `no_tray_text` once through the notice and quits instead.
bool on_closing(Window& window);

// Caption of the notice that closing quits (not the window's title: the window is found by that).
inline constexpr const char* NO_TRAY_CAPTION = "Vireon 托盘";

// What the user is told when closing quits because there is no tray icon.
std::string no_tray_text(const std::string& reason);
void set_no_tray_notice(std::function<void(const std::string& text)> notice);

// Discards a staged, not yet installed update before quitting. Empty until the update component
// installs its hook.
void set_discard_staged(std::function<void()> discard);

// Logs, discards the staged update, destroys the window, stops the tray and ends the process at
// once with exit code 0.
[[noreturn]] void quit_all();

}  // namespace vireon::shell
