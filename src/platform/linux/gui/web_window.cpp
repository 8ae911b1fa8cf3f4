// The web window: a GTK window holding a WebKitGTK view, its signals, the script message handler
// and the activation request of a second launch (an X client message).
#include <gdk/gdkx.h>

#include <memory>
#include <thread>

#include "platform/linux/gui/native.hpp"
#include "platform/web_window.hpp"

namespace vireon::platform {
namespace {

// Until the first WebWindow is built this id matches no running thread, so work handed to
// on_toolkit_thread is queued.
std::thread::id& toolkit_thread() {
  static std::thread::id id;
  return id;
}

// Runs `fn` now on the toolkit's thread, or queues it there from any other thread.
void on_toolkit_thread(std::function<void()> fn) {
  if (std::this_thread::get_id() == toolkit_thread()) {
    fn();
    return;
  }
  // The function must outlive this call, so it moves to the heap; GLib deletes it through the last
  // argument once the source is removed.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The list owns one reference to each pixbuf, and the caller frees both. No images give nullptr,
// which is GLib's empty list.
GList* pixbufs_of(const std::vector<RgbaImage>& images) {
  GList* list = nullptr;
  for (const RgbaImage& img : images) {
    GBytes* bytes = g_bytes_new(img.pixels.data(), img.pixels.size());
    GdkPixbuf* pb =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height, img.width * 4);
    g_bytes_unref(bytes);
    list = g_list_append(list, pb);
  }
  return list;
}

// A posted message as the page's script value.
class JsMessage final : public ScriptMessage {
 public:
  explicit JsMessage(JSCValue* value) : value_(value) {}

  bool is_object() const override { return value_ != nullptr && jsc_value_is_object(value_); }

  std::optional<std::string> string_property(std::string_view name) const override {
    const auto v = property(name);
    // Only real strings count: a number gives nullopt instead of its text.
    if (!v || !jsc_value_is_string(v.get())) return std::nullopt;
    gchar* s = jsc_value_to_string(v.get());
    std::string out = s != nullptr ? s : "";
    g_free(s);
    return out;
  }

  // A missing property gives nullopt, while null, 0 and "" are present and give false by the
  // script language's rules.
  std::optional<bool> truthy_property(std::string_view name) const override {
    const auto v = property(name);
    if (!v || jsc_value_is_undefined(v.get())) return std::nullopt;
    return jsc_value_to_boolean(v.get()) != 0;
  }

 private:
  std::unique_ptr<JSCValue, decltype(&g_object_unref)> property(std::string_view name) const {
    const std::string key(name);
    // For a message that is not an object the pointer is null, and unique_ptr then skips the
    // deleter.
    return {is_object() ? jsc_value_object_get_property(value_, key.c_str()) : nullptr, g_object_unref};
  }

  // Borrowed without a reference, so a JsMessage must not be kept beyond the callback that
  // receives it.
  JSCValue* value_;
};

}  // namespace

// The message is inserted unquoted and so must already be a script expression: "app" and "{a:1}"
// give window.webkit.messageHandlers.app.postMessage({a:1});
std::string post_message_statement(std::string_view handler, std::string_view message) {
  return "window.webkit.messageHandlers." + std::string(handler) + ".postMessage(" + std::string(message) +
         ");";
}

// The signal handlers receive this object as their user data. A null window marks the window as
// destroyed, and the calls that WebWindow queues test for it when they run.
struct WebWindow::Impl {
  WebWindow* owner = nullptr;
  GtkWidget* window = nullptr;
  // Keeps its value after the window is destroyed, which is why the queued calls test window
  // instead.
  WebKitWebView* view = nullptr;
  bool shown_once = false;

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<Impl*>(self);
    // Runs after each load, not just the first, and WebKit reports a failed load as finished too.
    if (event == WEBKIT_LOAD_FINISHED && w->owner->on_loaded) w->owner->on_loaded();
  }

  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<Impl*>(self);
    // Only the first showing: later ones keep the title bar the page chose.
    if (!w->shown_once) {
      w->shown_once = true;
      if (w->owner->on_shown) w->owner->on_shown();
    }
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<Impl*>(self);
    // With no on_closing set, the window closes.
    const bool close = w->owner->on_closing ? w->owner->on_closing() : true;
    return close ? FALSE : TRUE;  // TRUE stops the toolkit from destroying the window
  }

  // Runs for a user's close as well as for destroy(), and ends the main loop. The level check is
  // there because GTK complains about a quit with no loop running.
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<Impl*>(self);
    w->window = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  static void on_realize(GtkWidget* widget, gpointer self) {
    // The GDK window exists only once the widget is realized, so the filter cannot be added in the
    // constructor.
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_add_filter(gdk, on_x_event, self);
  }

  // Takes out only the client messages of type ACTIVATE_MESSAGE, which show_window sends with its
  // command as the first data item; all else goes on to GTK.
  static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    auto* xev = static_cast<XEvent*>(xevent);
    if (xev->type != ClientMessage) return GDK_FILTER_CONTINUE;
    auto* w = static_cast<Impl*>(self);
    if (w->window == nullptr) return GDK_FILTER_CONTINUE;
    GdkDisplay* display = gtk_widget_get_display(w->window);
    if (xev->xclient.message_type != gdk_x11_get_xatom_by_name_for_display(display, ACTIVATE_MESSAGE)) {
      return GDK_FILTER_CONTINUE;
    }
    w->activate(static_cast<int>(xev->xclient.data.l[0]));
    return GDK_FILTER_REMOVE;
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* w = static_cast<Impl*>(self);
    if (w->view == nullptr || !w->owner->on_message) return;
    const gchar* uri = webkit_web_view_get_uri(w->view);
    // The page's address goes along so that the receiver can tell which page was loaded; it is
    // nullopt while the view has none.
    const std::optional<std::string> page = uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
    w->owner->on_message(page, JsMessage(webkit_javascript_result_get_js_value(result)));
  }

  void activate(int command) {
    if (window == nullptr) return;
    // Any other command leaves a minimised window's state alone.
    if (command == RESTORE_WINDOW) gtk_window_deiconify(GTK_WINDOW(window));
    gtk_widget_show(window);
    GdkWindow* gdk = gtk_widget_get_window(window);
    // Window managers may refuse focus to a request with an old or missing time, so the X server's
    // current time is used when there is a GDK window.
    const guint32 stamp = gdk != nullptr ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(window), stamp);
  }
};

// Must run on the thread that runs GTK, as it records that thread for later calls. Impl keeps the
// address of this object, so the object has to stay where it is.
WebWindow::WebWindow(const WebWindowOptions& options) : impl_(std::make_unique<Impl>()) {
  toolkit_thread() = std::this_thread::get_id();
  Impl* self = impl_.get();
  self->owner = this;

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(self->window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  GdkGeometry geometry{};
  geometry.min_width = options.min_width;
  geometry.min_height = options.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (GList* icons = pixbufs_of(options.icons)) {
    gtk_window_set_icon_list(window, icons);
    // The window holds its own references to the icons.
    g_list_free_full(icons, g_object_unref);
  }

  GdkRGBA background{};
  // The view gets this fallback colour when the option cannot be parsed.
  if (gdk_rgba_parse(&background, options.background.c_str()) == 0) gdk_rgba_parse(&background, "#0B0D10");
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + options.background + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(self->window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive unheard. The detail after
  // "::" limits the signal to this handler's name.
  g_signal_connect(content, ("script-message-received::" + options.message_handler).c_str(),
                   G_CALLBACK(Impl::on_script_message), self);
  webkit_user_content_manager_register_script_message_handler(content, options.message_handler.c_str());
  // Runs before the page's own scripts, and not inside its frames.
  WebKitUserScript* script =
      webkit_user_script_new(options.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // The content manager can only be set at construction, so the handler and start script are
  // prepared first.
  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  // The page paints on the window's colour; page text stays selectable (the view's default).
  webkit_web_view_set_background_color(self->view, &background);
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));

  g_signal_connect(self->view, "load-changed", G_CALLBACK(Impl::on_load_changed), self);
  g_signal_connect(self->window, "map-event", G_CALLBACK(Impl::on_map), self);
  g_signal_connect(self->window, "delete-event", G_CALLBACK(Impl::on_delete), self);
  g_signal_connect(self->window, "destroy", G_CALLBACK(Impl::on_destroy), self);
  g_signal_connect(self->window, "realize", G_CALLBACK(Impl::on_realize), self);

  // Only the view is made visible here; the window itself waits for show(), while the page already
  // starts loading.
  gtk_widget_show(GTK_WIDGET(self->view));
  webkit_web_view_load_uri(self->view, options.url.c_str());
}

WebWindow::~WebWindow() {
  Impl* self = impl_.get();
  if (self->window != nullptr) {
    // Handlers go first, so that destroying the window below does not reach on_destroy and end the
    // main loop.
    g_signal_handlers_disconnect_by_data(self->window, self);
    g_signal_handlers_disconnect_by_data(self->view, self);
    if (GdkWindow* gdk = gtk_widget_get_window(self->window))
      gdk_window_remove_filter(gdk, Impl::on_x_event, self);
    // The content manager is a separate object whose signal also carries the Impl pointer, so it
    // needs its own disconnect.
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(self->view);
    g_signal_handlers_disconnect_by_data(content, self);
    gtk_widget_destroy(self->window);
  }
}

void WebWindow::show() {
  on_toolkit_thread([self = impl_.get()] {
    // Tested inside the queued function because the window may be destroyed between the call and
    // its turn.
    if (self->window == nullptr) return;
    gtk_widget_show(self->window);
    gtk_window_present(GTK_WINDOW(self->window));
  });
}

void WebWindow::hide() {
  on_toolkit_thread([self = impl_.get()] {
    if (self->window != nullptr) gtk_widget_hide(self->window);
  });
}

void WebWindow::destroy() {
  on_toolkit_thread([self = impl_.get()] {
    // Destroying directly does not raise "delete-event", so on_closing is not asked and cannot
    // refuse.
    if (self->window != nullptr) gtk_widget_destroy(self->window);
  });
}

void WebWindow::run_script(std::string script) {
  // The text moves into the closure, since the call may run after this method has returned.
  on_toolkit_thread([self = impl_.get(), script = std::move(script)] {
    if (self->window == nullptr) return;
    // No completion callback is given, so the script's result and its errors are dropped.
    webkit_web_view_evaluate_javascript(self->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void WebWindow::load(std::string url) {
  on_toolkit_thread([self = impl_.get(), url = std::move(url)] {
    if (self->window != nullptr) webkit_web_view_load_uri(self->view, url.c_str());
  });
}

void WebWindow::show_placeholder(std::string /*text*/) {}

bool WebWindow::destroyed() const {
  return impl_->window == nullptr;
}

// Gives 0 when there is no X window to name: after destruction, before the widget is realized, or
// on another GDK backend.
WindowHandle WebWindow::handle() const {
  if (impl_->window == nullptr) return 0;
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return 0;
  return static_cast<WindowHandle>(gdk_x11_window_get_xid(gdk));
}

namespace linux_native {

GtkWindow* gtk_window(const WebWindow& window) {
  return window.impl().window != nullptr ? GTK_WINDOW(window.impl().window) : nullptr;
}

WebKitWebView* web_view(const WebWindow& window) {
  return window.impl().view;
}

}  // namespace linux_native
}  // namespace vireon::platform
