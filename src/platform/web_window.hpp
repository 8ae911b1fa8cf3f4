#pragma once
// A top-level window holding a web view: created on the toolkit's thread after `init_gui`; its
// operations may be called from any thread and run on the toolkit's thread, where every callback
// runs too. Another process asks it to show itself through `show_window` (platform/window.hpp).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image.hpp"
#include "platform/window.hpp"

namespace vireon::platform {

struct WebWindowOptions {
  std::string title;
  std::string url;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string background;        // CSS colour of the window and of the page before it paints
  std::vector<RgbaImage> icons;  // the window's icon at several sizes; empty keeps the default
  std::string start_script;      // run at document start in every top-level page
  std::string message_handler;   // name pages post to (window.webkit.messageHandlers.<name>)
};

// Which piece was missing or failed when the web view could not start, so that the notice can say
// what to do about it.
enum class ViewProblem {
  engine_missing,  // no browser runtime is installed (and no loader beside the program)
  engine_broken,   // a runtime or a loader was found but cannot be loaded or lacks its entry
  engine_failed,   // the runtime was loaded but refused to start
  view_failed,     // the runtime started but the view in the window could not be made
};

// A message a page posted, read as a script value.
class ScriptMessage {
 public:
  virtual ~ScriptMessage() = default;
  virtual bool is_object() const = 0;
  // The property when it is a string, else nullopt.
  virtual std::optional<std::string> string_property(std::string_view name) const = 0;
  // The property's truth value in the script's sense; nullopt when it is undefined.
  virtual std::optional<bool> truthy_property(std::string_view name) const = 0;
};

// The script statement by which a page posts `message` (a script expression) to the handler named
// `handler`; it throws in pages without the handler.
std::string post_message_statement(std::string_view handler, std::string_view message);

class WebWindow {
 public:
  // Builds the window and starts loading `options.url`; the window stays hidden until `show`.
  explicit WebWindow(const WebWindowOptions& options);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // A page finished loading.
  std::function<void()> on_loaded;
  // The window was shown on screen for the first time.
  std::function<void()> on_shown;
  // The user asked to close the window; false cancels the close.
  std::function<bool()> on_closing;
  // A page posted to the message handler; `page_uri` is the address of the page shown now.
  std::function<void(const std::optional<std::string>& page_uri, const ScriptMessage& message)> on_message;
  // The web view could not be started (its engine or the engine's loader is missing or failed);
  // `problem` says which piece, the text why. Runs from the event loop, after the handlers are
  // attached; the window stays usable as an empty frame. Never on Linux, where the engine is
  // linked in.
  std::function<void(ViewProblem problem, const std::string& reason)> on_view_failed;

  void show();
  void hide();
  void destroy();
  void run_script(std::string script);
  void load(std::string url);
  // Text drawn in the window in place of a page while the web view is missing (it could not start);
  // empty draws nothing. Where the engine is linked in (Linux) the view is always there and the
  // text is never drawn.
  void show_placeholder(std::string text);

  bool destroyed() const;
  // The native window handle, 0 before the window is realised.
  WindowHandle handle() const;

  // The toolkit's side, defined only in the platform's sources of each system.
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vireon::platform
