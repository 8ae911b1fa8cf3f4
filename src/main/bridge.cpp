#include "main/bridge.hpp"

#include <chrono>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/browser.hpp"
#include "platform/web_window.hpp"

namespace vireon::shell {
namespace {

// Set only by tests of the whole program: URLs that would open the browser are appended to this
// file instead.
constexpr const char* TEST_OPEN_EXTERNAL_LOG = "VIREON_TEST_OPEN_EXTERNAL_LOG";

void launch_default_browser(const std::string& url) {
  if (const auto log_file = core::test_hook(TEST_OPEN_EXTERNAL_LOG); log_file && !log_file->empty()) {
    std::ofstream out(*log_file, std::ios::app | std::ios::binary);
    out << url << '\n';
    return;
  }
  (void)platform::open_in_browser(url);
}

std::mutex LAUNCHER_MU;
BrowserLauncher& launcher() {
  static BrowserLauncher l = launch_default_browser;
  return l;
}

}  // namespace

bool is_web_url(std::string_view url) {
  if (url.empty() || url.size() > 65536) return false;
  for (char ch : url) {
    const auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u == 0x7F) return false;  // no blanks or control characters in a URL to launch
  }
  const auto uri = platform::parse_uri(url);
  if (!uri) return false;
  return (core::equals_icase(uri->scheme, "http") || core::equals_icase(uri->scheme, "https")) &&
         !uri->host.empty();
}

void set_browser_launcher(BrowserLauncher l) {
  std::lock_guard lock(LAUNCHER_MU);
  launcher() = std::move(l);
}

void reset_browser_launcher() {
  set_browser_launcher(launch_default_browser);
}

void open_external(std::string_view url) {
  try {
    if (!is_web_url(url)) return;
    BrowserLauncher l;
    {
      std::lock_guard lock(LAUNCHER_MU);
      l = launcher();
    }
    if (l) l(std::string(url));
  } catch (...) {
    // A browser that cannot be started is not the dashboard's problem.
  }
}

void Api::open_external(const std::string& url) const {
  shell::open_external(url);
}

platform::SaveDialog export_dialog(const std::string& name, const std::string& kind) {
  platform::SaveDialog d;
  d.title = "导出用量明细";
  // Only a file name: separators, control characters and leading dots go.
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool bad = u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' ||
                     c == '"' || c == '<' || c == '>' || c == '|';
    if (!(d.default_name.empty() && c == '.')) d.default_name += bad ? '_' : c;
  }
  if (d.default_name.empty()) d.default_name = "vireon-export";
  if (kind == "csv") {
    d.filter_name = "CSV 文件";
    d.pattern = "*.csv";
  } else if (kind == "json") {
    d.filter_name = "JSON 文件";
    d.pattern = "*.json";
  }
  if (const auto window = platform::find_window(WINDOW_TITLE)) d.owner = *window;
  return d;
}

core::Json save_export(const std::string& name, const std::string& text, const std::string& kind,
                       const SaveChooser& choose) {
  core::Json r = core::Json::object();
  std::optional<std::filesystem::path> path;
  try {
    path = choose(export_dialog(name, kind));
  } catch (const std::exception& e) {
    r["ok"] = false;
    r["error"] = std::string("无法打开保存对话框\n") + e.what();
    return r;
  }
  if (!path) {
    r["ok"] = false;
    r["cancelled"] = true;
    return r;
  }
  if (auto failure = core::write_atomic(*path, text, ".vr-export-", ".tmp")) {
    core::log::warning("导出保存失败 {}: {}", core::path_text(*path), *failure);
    r["ok"] = false;
    r["error"] = "无法写入 " + core::path_text(*path) + "\n" + *failure;
    return r;
  }
  core::log::info("导出已保存 {}", core::path_text(*path));
  r["ok"] = true;
  r["path"] = core::path_text(*path);
  return r;
}

core::Json Api::save_file(const std::string& name, const std::string& text, const std::string& kind) const {
  return save_export(name, text, kind, platform::choose_save_path);
}

void Api::set_titlebar(bool dark) const {
  try {
    const auto window = platform::find_window(WINDOW_TITLE);
    if (!window) return;
    apply_titlebar(*window, dark);
  } catch (const std::exception& e) {
    core::log::warning("set_titlebar 失败（忽略）:\n{}", e.what());
  }
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> titlebar_attributes(bool dark) {
  return {
      {platform::ATTR_USE_DARK_MODE, dark ? 1U : 0U},
      {platform::ATTR_CAPTION_COLOR, dark ? DWM_SIDEBAR : DWM_SIDEBAR_LIGHT},
      {platform::ATTR_TEXT_COLOR, dark ? DWM_TEXT : DWM_TEXT_LIGHT},
      {platform::ATTR_BORDER_COLOR, DWM_COLOR_NONE},
  };
}

void apply_titlebar(platform::WindowHandle window, bool dark) {
  // A call the platform does not know fails on its own; the next ones still run.
  for (const auto& [attribute, value] : titlebar_attributes(dark))
    platform::set_window_attribute(window, attribute, value);
}

void fuse_titlebar() {
  fuse_titlebar(WindowSearch{});
}

void fuse_titlebar(const WindowSearch& search) {
  try {
    std::optional<platform::WindowHandle> window;
    for (int i = 0; i < search.tries && !window; ++i) {
      window = platform::find_window(WINDOW_TITLE);
      if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(search.pause_ms));
    }
    if (!window) {
      core::log::warning("fuse_titlebar: 未找到窗口句柄，跳过");
      return;
    }
    apply_titlebar(*window, true);
    core::log::info("fuse_titlebar applied hwnd={}", *window);
  } catch (const std::exception& e) {
    core::log::warning("fuse_titlebar 失败（不影响使用）:\n{}", e.what());
  }
}

std::string link_hook_script() {
  // An href counts as the dashboard's own only when the origin is followed by the end, a path, a
  // query or a fragment: "http://127.0.0.1:8420@elsewhere/" begins with the origin text too.
  return R"JS((function () {
  if (window.__vrLinkHooked) { return; }
  window.__vrLinkHooked = true;
  document.addEventListener('click', function (ev) {
    var t = ev.target;
    if (!t || typeof t.closest !== 'function') { return; }
    var a = t.closest('a[href]');
    if (!a) { return; }
    var href = a.getAttribute('href') || '';
    var origin = window.location.origin;
    var head = href.slice(0, 8).toLowerCase();
    var web = head.indexOf('http://') === 0 || head.indexOf('https://') === 0;
    var own = href.indexOf(origin) === 0 &&
      (href.length === origin.length || '/?#'.indexOf(href.charAt(origin.length)) >= 0);
    if ((web && !own) || a.getAttribute('target') === '_blank') {
      ev.preventDefault();
      var api = window.vireon && window.vireon.api;
      if (api && typeof api.open_external === 'function') {
        try { api.open_external(href); } catch (e) {}
      }
    }
  }, true);
})();)JS";
}

std::string bridge_script() {
  return R"JS((function () {
  if (window.vireon && window.vireon.api) { return; }
  function post(message) {
    try { )JS" +
         platform::post_message_statement(BRIDGE_HANDLER, "message") + R"JS( } catch (e) {}
    return Promise.resolve(null);
  }
  // Saves wait for the native side, which answers through __vrSaveDone with the request's id.
  var pending = {};
  var nextId = 1;
  Object.defineProperty(window, '__vrSaveDone', {
    value: function (id, result) {
      var done = pending[id];
      delete pending[id];
      if (done) { done(result); }
    },
    enumerable: false
  });
  var api = Object.freeze({
    open_external: function (url) { return post({ method: 'open_external', url: String(url) }); },
    set_titlebar: function (dark) {
      return post({ method: 'set_titlebar', dark: dark === undefined ? true : !!dark });
    },
    save_file: function (name, text, kind) {
      var id = String(nextId++);
      return new Promise(function (resolve) {
        pending[id] = resolve;
        try { )JS" +
         platform::post_message_statement(BRIDGE_HANDLER,
                                          "{ method: 'save_file', id: id, name: String(name), text: "
                                          "String(text), kind: String(kind || '') }") +
         R"JS( } catch (e) {
          delete pending[id];
          resolve({ ok: false, error: String(e) });
        }
      });
    }
  });
  Object.defineProperty(window, 'vireon', { value: Object.freeze({ api: api }), enumerable: false });
})();)JS";
}

}  // namespace vireon::shell
