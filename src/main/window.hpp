#pragma once
// The dashboard window: the platform's web window on the local service, with the page bridge, its
// three events and the operations the shell needs (show, hide, destroy, run a script). Create it on
// the toolkit's thread after the toolkit is initialised; the operations may be called from any
// thread and run on the toolkit's thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "main/app.hpp"
#include "main/bridge.hpp"
#include "platform/web_window.hpp"
#include "platform/window.hpp"

namespace vireon::shell {

struct WindowOptions {
  std::string title{WINDOW_TITLE};
  std::string url;
  int width = 1280;
  int height = 860;
  int min_width = 1000;
  int min_height = 660;
  std::string background{BG};
};

// "http://127.0.0.1:8420/x" → "http://127.0.0.1:8420"; empty when the text has no origin.
std::string origin_of(std::string_view url);

// True when `uri` lies at `origin` (the origin followed by the end, '/', '?' or '#').
bool same_origin(std::string_view uri, std::string_view origin);

// The script run at document start in every page: the bridge, defined only in pages of `origin`.
std::string guarded_bridge_script(const std::string& origin);

class Window {
 public:
  // Builds the window and starts loading `options.url`; the window stays hidden until `show`.
  Window(const WindowOptions& options, const Api& api);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // A page finished loading.
  std::function<void()> on_loaded;
  // The window was shown on screen for the first time.
  std::function<void()> on_shown;
  // The user asked to close the window; false cancels the close.
  std::function<bool()> on_closing;
  // The web view could not be started (its engine is missing or failed); which piece, and why.
  std::function<void(platform::ViewProblem problem, const std::string& reason)> on_view_failed;

  void show();
  void hide();
  void destroy();
  void run_script(std::string script);
  void load(std::string url);
  // Text in place of the page while the web view is missing.
  void show_placeholder(std::string text);

  const std::string& origin() const { return origin_; }
  bool destroyed() const { return web_.destroyed(); }

  // The native window handle, 0 before the window is realised.
  platform::WindowHandle handle() const { return web_.handle(); }

  // The platform's window, for tests that reach the toolkit through it.
  platform::WebWindow& web_window() { return web_; }

 private:
  // What the bridge accepts: messages from pages of the dashboard's own origin only.
  void handle_message(const std::optional<std::string>& page_uri, const platform::ScriptMessage& message);

  std::string origin_;
  const Api& api_;
  platform::WebWindow web_;
};

// Installs the bridge's link hook (link_hook_script) in the window's current page; failures are
// ignored.
void hook_external_links(Window& window);

}  // namespace vireon::shell
