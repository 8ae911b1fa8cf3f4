#include "main/window.hpp"

#include <gdk/gdkx.h>

#include <memory>
#include <thread>

#include "core/paths.hpp"
#include "main/icon.hpp"

namespace vireon::shell {
namespace {

constexpr int WINDOW_ICON_SIZES[] = {16, 32, 48, 64, 128, 256};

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
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string js_string_literal(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (u < 0x20) {
      static const char HEX[] = "0123456789abcdef";
      out += "\\u00";
      out += HEX[u >> 4];
      out += HEX[u & 0xF];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// The bridge is defined only in pages of the service's own origin.
std::string guarded_bridge_script(const std::string& origin) {
  return "if (window.location.origin === " + js_string_literal(origin) + ") {\n" + bridge_script() + "\n}\n";
}

GList* window_icons() {
  GList* icons = nullptr;
  try {
    const auto path = core::resource_dir() / "icon.ico";
    for (int size : WINDOW_ICON_SIZES) {
      const RgbaImage img = load_icon(path, size);
      GBytes* bytes = g_bytes_new(img.pixels.data(), img.pixels.size());
      GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height,
                                                img.width * 4);
      g_bytes_unref(bytes);
      icons = g_list_append(icons, pb);
    }
  } catch (...) {
    // Without an icon file the window keeps the toolkit's default icon; the tray reports it.
  }
  return icons;
}

}  // namespace

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const auto host_end = url.find_first_of("/?#", scheme_end + 3);
  if (host_end == scheme_end + 3) return {};
  return std::string(url.substr(0, host_end));
}

bool same_origin(std::string_view uri, std::string_view origin) {
  if (origin.empty() || uri.substr(0, origin.size()) != origin) return false;
  return uri.size() == origin.size() || std::string_view("/?#").find(uri[origin.size()]) != std::string_view::npos;
}

Window::Window(const WindowOptions& options, const Api& api) : origin_(origin_of(options.url)), api_(api) {
  toolkit_thread() = std::this_thread::get_id();

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
  GdkGeometry geometry{};
  geometry.min_width = options.min_width;
  geometry.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (GList* icons = window_icons()) {
    gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
    g_list_free_full(icons, g_object_unref);
  }

  GdkRGBA background{};
  if (gdk_rgba_parse(&background, options.background.c_str()) == 0) gdk_rgba_parse(&background, "#0B0D10");
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + options.background + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-received::") + BRIDGE_HANDLER).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, BRIDGE_HANDLER);
  WebKitUserScript* script =
      webkit_user_script_new(guarded_bridge_script(origin_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  // The page paints on the window's colour; page text stays selectable (the view's default).
  webkit_web_view_set_background_color(view_, &background);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);

  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, options.url.c_str());
}

Window::~Window() {
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_remove_filter(gdk, on_x_event, this);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    g_signal_handlers_disconnect_by_data(content, this);
    gtk_widget_destroy(window_);
  }
}

void Window::show() {
  on_toolkit_thread([this] {
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  });
}

void Window::hide() {
  on_toolkit_thread([this] {
    if (window_ != nullptr) gtk_widget_hide(window_);
  });
}

void Window::destroy() {
  on_toolkit_thread([this] {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  });
}

void Window::run_script(std::string script) {
  on_toolkit_thread([this, script = std::move(script)] {
    if (window_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void Window::load(std::string url) {
  on_toolkit_thread([this, url = std::move(url)] {
    if (window_ != nullptr) webkit_web_view_load_uri(view_, url.c_str());
  });
}

platform::WindowHandle Window::handle() const {
  if (window_ == nullptr) return 0;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return 0;
  return static_cast<platform::WindowHandle>(gdk_x11_window_get_xid(gdk));
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (event == WEBKIT_LOAD_FINISHED && w->on_loaded) w->on_loaded();
}

gboolean Window::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // Only the first showing: later ones keep the title bar the page chose.
  if (!w->shown_once_) {
    w->shown_once_ = true;
    if (w->on_shown) w->on_shown();
  }
  return FALSE;
}

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  const bool close = w->on_closing ? w->on_closing() : true;
  return close ? FALSE : TRUE;  // TRUE stops the toolkit from destroying the window
}

void Window::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  w->window_ = nullptr;
  if (gtk_main_level() > 0) gtk_main_quit();
}

void Window::on_realize(GtkWidget* widget, gpointer self) {
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_add_filter(gdk, on_x_event, self);
}

GdkFilterReturn Window::on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* xev = static_cast<XEvent*>(xevent);
  if (xev->type != ClientMessage) return GDK_FILTER_CONTINUE;
  auto* w = static_cast<Window*>(self);
  if (w->window_ == nullptr) return GDK_FILTER_CONTINUE;
  GdkDisplay* display = gtk_widget_get_display(w->window_);
  if (xev->xclient.message_type != gdk_x11_get_xatom_by_name_for_display(display, platform::ACTIVATE_MESSAGE)) {
    return GDK_FILTER_CONTINUE;
  }
  w->activate(static_cast<int>(xev->xclient.data.l[0]));
  return GDK_FILTER_REMOVE;
}

void Window::activate(int command) {
  if (window_ == nullptr) return;
  if (command == platform::SW_RESTORE) gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  const guint32 stamp = gdk != nullptr ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(GTK_WINDOW(window_), stamp);
}

void Window::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (w->view_ == nullptr) return;
  // Only the dashboard's own pages may call native code.
  const gchar* uri = webkit_web_view_get_uri(w->view_);
  if (uri == nullptr || !same_origin(uri, w->origin_)) return;
  w->handle_message(webkit_javascript_result_get_js_value(result));
}

void Window::handle_message(JSCValue* message) {
  if (message == nullptr || !jsc_value_is_object(message)) return;
  auto prop = [message](const char* name) {
    return std::unique_ptr<JSCValue, decltype(&g_object_unref)>(jsc_value_object_get_property(message, name),
                                                                 g_object_unref);
  };
  auto text = [](JSCValue* v) -> std::string {
    if (v == nullptr || !jsc_value_is_string(v)) return {};
    gchar* s = jsc_value_to_string(v);
    std::string out = s != nullptr ? s : "";
    g_free(s);
    return out;
  };
  const auto method = prop("method");
  const std::string name = text(method.get());
  if (name == "open_external") {
    const auto url = prop("url");
    if (url && jsc_value_is_string(url.get())) api_.open_external(text(url.get()));
  } else if (name == "set_titlebar") {
    const auto dark = prop("dark");
    const bool is_dark = !dark || jsc_value_is_undefined(dark.get()) || jsc_value_to_boolean(dark.get()) != 0;
    api_.set_titlebar(is_dark);
  }
}

}  // namespace vireon::shell
