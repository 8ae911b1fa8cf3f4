/*
 * Wraps the platform web window for the dashboard and ties its bridge to a single origin. The
 * origin is cut from the start URL once, then used twice: in the start script, which defines the
 * bridge only on matching pages, and in the check on each incoming message. Accepted messages go
 * to the Api by method name, and a save's result travels back to the page as a script.
 */
#include "main/window.hpp"

#include "core/json.hpp"
#include "core/paths.hpp"
#include "main/icon.hpp"

namespace vireon::shell {
namespace {

constexpr int WINDOW_ICON_SIZES[] = {16, 32, 48, 64, 128, 256};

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

std::vector<RgbaImage> window_icons() {
  std::vector<RgbaImage> icons;
  try {
    const auto path = core::resource_dir() / "icon.ico";
    // A size that throws ends the loop, but the icons already loaded are still returned.
    for (int size : WINDOW_ICON_SIZES) icons.push_back(load_icon(path, size));
  } catch (...) {
    // Without an icon file the window keeps the toolkit's default icon; the tray reports it.
  }
  return icons;
}

platform::WebWindowOptions web_options(const WindowOptions& options, const std::string& origin) {
  platform::WebWindowOptions web;
  web.title = options.title;
  web.url = options.url;
  web.width = options.width;
  web.height = options.height;
  web.min_width = options.min_width;
  web.min_height = options.min_height;
  web.background = options.background;
  web.icons = window_icons();
  web.start_script = guarded_bridge_script(origin);
  web.message_handler = BRIDGE_HANDLER;
  return web;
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
  return uri.size() == origin.size() ||
         std::string_view("/?#").find(uri[origin.size()]) != std::string_view::npos;
}

std::string guarded_bridge_script(const std::string& origin) {
  return "if (window.location.origin === " + js_string_literal(origin) + ") {\n" + bridge_script() + "\n}\n";
}

// origin_ must stay declared before web_, whose options are built from it. Only a reference to
// `api` is kept, so it must outlive the window.
Window::Window(const WindowOptions& options, const Api& api)
    : origin_(origin_of(options.url)), api_(api), web_(web_options(options, origin_)) {
  web_.on_loaded = [this] {
    if (on_loaded) on_loaded();
  };
  web_.on_shown = [this] {
    if (on_shown) on_shown();
  };
  // The public handler is looked up at call time, so it may be set after construction; with none
  // set, the close goes ahead.
  web_.on_closing = [this] { return on_closing ? on_closing() : true; };
  web_.on_view_failed = [this](platform::ViewProblem problem, const std::string& reason) {
    if (on_view_failed) on_view_failed(problem, reason);
  };
  web_.on_message = [this](const std::optional<std::string>& page_uri,
                           const platform::ScriptMessage& message) { handle_message(page_uri, message); };
}

Window::~Window() = default;

void Window::show() {
  web_.show();
}
void Window::hide() {
  web_.hide();
}
void Window::destroy() {
  web_.destroy();
}
void Window::run_script(std::string script) {
  web_.run_script(std::move(script));
}
void Window::load(std::string url) {
  web_.load(std::move(url));
}
void Window::show_placeholder(std::string text) {
  web_.show_placeholder(std::move(text));
}

void Window::handle_message(const std::optional<std::string>& page_uri,
                            const platform::ScriptMessage& message) {
  // Only the dashboard's own pages may call native code.
  if (!page_uri || !same_origin(*page_uri, origin_)) return;
  if (!message.is_object()) return;
  const std::string name = message.string_property("method").value_or("");
  if (name == "open_external") {
    if (const auto url = message.string_property("url")) api_.open_external(*url);
  } else if (name == "set_titlebar") {
    // A missing "dark" counts as true.
    api_.set_titlebar(message.truthy_property("dark").value_or(true));
  } else if (name == "save_file") {
    const std::string id = message.string_property("id").value_or("");
    const core::Json result = api_.save_file(message.string_property("name").value_or(""),
                                             message.string_property("text").value_or(""),
                                             message.string_property("kind").value_or(""));
    // The page's id is echoed beside the result. Both are dumped as JSON, so quotes in them cannot
    // end the script's arguments early.
    web_.run_script("window.__vrSaveDone && window.__vrSaveDone(" + core::dump_json(core::Json(id)) + ", " +
                    core::dump_json(result) + ");");
  }
}

void hook_external_links(Window& window) {
  try {
    window.run_script(link_hook_script());
  } catch (...) {
    // Links then simply navigate inside the window.
  }
}

}  // namespace vireon::shell
