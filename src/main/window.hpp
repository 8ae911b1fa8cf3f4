#pragma once
// The dashboard window: a GTK window holding a WebKit view of the local service, with the page
// bridge, its three events and the operations the shell needs (show, hide, destroy, run a script).
// Create it on the toolkit's thread after the toolkit is initialised; the operations may be called
// from any thread and run on the toolkit's thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "main/bridge.hpp"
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

  void show();
  void hide();
  void destroy();
  void run_script(std::string script);
  void load(std::string url);

  const std::string& origin() const { return origin_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const { return view_; }
  bool destroyed() const { return window_ == nullptr; }

  // The native window handle, 0 before the window is realised.
  platform::WindowHandle handle() const;

 private:
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_map(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static void on_realize(GtkWidget* widget, gpointer self);
  static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer self);
  static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent* event, gpointer self);

  void handle_message(JSCValue* message);
  void activate(int command);

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string origin_;
  const Api& api_;
  bool shown_once_ = false;
};

}  // namespace vireon::shell
