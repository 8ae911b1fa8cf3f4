#pragma once
// The page bridge: the native methods offered to the dashboard page, the script that sends outside
// links to the system browser, and the title-bar colouring that follows the page's theme.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "main/app.hpp"
#include "platform/save_dialog.hpp"
#include "platform/window.hpp"

namespace vireon::shell {

// Title-bar colours (0x00BBGGRR) and the "no border colour" value.
inline constexpr std::uint32_t DWM_SIDEBAR = 0x00121111;
inline constexpr std::uint32_t DWM_SIDEBAR_LIGHT = 0x00FAFAFB;
inline constexpr std::uint32_t DWM_TEXT = 0x00777778;
inline constexpr std::uint32_t DWM_TEXT_LIGHT = 0x006E6E76;
inline constexpr std::uint32_t DWM_COLOR_NONE = 0xFFFFFFFE;

// True for an absolute http or https URL with a host.
bool is_web_url(std::string_view url);

// Hands a URL to the system's default browser. Replaceable so that tests observe the call.
using BrowserLauncher = std::function<void(const std::string& url)>;
void set_browser_launcher(BrowserLauncher launcher);
void reset_browser_launcher();

// Opens `url` in the default browser when it is an absolute http/https URL; anything else, and any
// failure to start the browser, is ignored.
void open_external(std::string_view url);

// What the save dialog asks for a page's export of `kind` ("csv" or "json"; anything else: any
// file): its title, the offered name made safe as a file name, and the filter.
platform::SaveDialog export_dialog(const std::string& name, const std::string& kind);

// Where the export was written, or why not: {"ok": true, "path"}, {"ok": false, "cancelled": true}
// or {"ok": false, "error"}.
using SaveChooser = std::function<std::optional<std::filesystem::path>(const platform::SaveDialog&)>;
core::Json save_export(const std::string& name, const std::string& text, const std::string& kind,
                       const SaveChooser& choose);

// The object the page calls as window.vireon.api.
class Api {
 public:
  void open_external(const std::string& url) const;
  void set_titlebar(bool dark = true) const;
  // Asks where to save the page's export through the system's save dialog and writes it there.
  core::Json save_file(const std::string& name, const std::string& text, const std::string& kind) const;
};

// The four (attribute, value) pairs for the dark or light theme, in the order they are set.
std::vector<std::pair<std::uint32_t, std::uint32_t>> titlebar_attributes(bool dark);

// Sets the four attributes on `window`; results are not examined.
void apply_titlebar(platform::WindowHandle window, bool dark);

// Waits up to about 3 seconds for the dashboard window and gives it the dark title bar. Blocks:
// never call it on the window's event-loop thread.
void fuse_titlebar();

// The search of `fuse_titlebar`, with its pauses; exposed for tests.
struct WindowSearch {
  int tries = 10;
  int pause_ms = 300;
};
void fuse_titlebar(const WindowSearch& search);

// Script run in every loaded page: one capture-phase click listener per document that cancels
// outside and "_blank" links and hands the raw href to the bridge.
std::string link_hook_script();

// Script that defines window.vireon.api in the page, posting to the native message handler.
std::string bridge_script();

// Name of the native message handler the bridge script posts to.
inline constexpr const char* BRIDGE_HANDLER = "vireon";

}  // namespace vireon::shell
