// The dashboard window in a real display: the page bridge and its origin check, the link hook,
// the title bar, close-to-tray, activation by a second launch, and the tray menu.
#include <httplib.h>  // before the X11 headers

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "main/bridge.hpp"
#include "main/desktop.hpp"
#include "main/tray.hpp"
#include "main/window.hpp"
#include "platform/linux/gui/native.hpp"
#include "platform/window.hpp"
#include "tests/main_gui/x_support.hpp"
#include "tests/support/fixture_home.hpp"

namespace vireon::shell {
namespace {

using testing::wait_for;
namespace fs = std::filesystem;

// End marker for the launcher: both pages of the dashboard's own server hold a link with id
// "sentinel" to this address, so flush_with_sentinel works on either of them.
constexpr const char* SENTINEL = "https://example.com/sentinel";

// Two loopback servers: the dashboard's own origin and a foreign one on another port.
class PageServer {
 public:
  PageServer() {
    // One request per connection: stopping the servers then never waits for idle keep-alives.
    own_.set_keep_alive_max_count(1);
    foreign_.set_keep_alive_max_count(1);
    own_port_ = own_.bind_to_any_port("127.0.0.1");
    foreign_port_ = foreign_.bind_to_any_port("127.0.0.1");
    own_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(index_page(), "text/html; charset=utf-8");
    });
    own_.Get("/page2", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("<!doctype html><title>page2</title><a id=\"sentinel\" href=\"") +
                          SENTINEL + "\">s</a>",
                      "text/html");
    });
    own_.Get("/api/reload", [this](const httplib::Request&, httplib::Response& res) {
      ++reloads;
      res.set_content(R"({"ok":true,"started":true,"queued":false,"built_at":"</script>"})",
                      "application/json");
    });
    foreign_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><title>foreign</title><script>
document.title = (typeof window.vireon === 'undefined') ? 'no-bridge' : 'bridge';
try { window.webkit.messageHandlers.vireon.postMessage({method: 'open_external', url: 'https://evil.example/'}); } catch (e) {}
try { window.webkit.messageHandlers.vireon.postMessage({method: 'set_titlebar', dark: false}); } catch (e) {}
</script>)",
                      "text/html");
    });
    threads_.emplace_back([this] { own_.listen_after_bind(); });
    threads_.emplace_back([this] { foreign_.listen_after_bind(); });
    while (!own_.is_running() || !foreign_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~PageServer() {
    own_.stop();
    foreign_.stop();
    for (auto& t : threads_) t.join();
  }

  int port() const { return own_port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(own_port_); }
  std::string url(const std::string& path = "/") const { return origin() + path; }
  std::string foreign_url() const { return "http://127.0.0.1:" + std::to_string(foreign_port_) + "/"; }

  std::atomic<int> reloads{0};

 private:
  std::string index_page() const {
    const std::string o = origin();
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>dashboard</title><script>
window.__captureClicks = 0;
window.__clicks = [];
(function () {
  var add = EventTarget.prototype.addEventListener;
  EventTarget.prototype.addEventListener = function (type, fn, opt) {
    if (this === document && type === 'click' && (opt === true || (opt && opt.capture))) { window.__captureClicks++; }
    return add.call(this, type, fn, opt);
  };
})();
window.addEventListener('click', function (ev) { window.__lastPrevented = ev.defaultPrevented; });
window.vireonFollowBuild = function (reply) { window.__followed = JSON.stringify(reply); };
</script></head><body>
<a id="sentinel" href=")" +
           std::string(SENTINEL) + R"(">sentinel</a>
<a id="ext" href="https://example.com/path">ext</a>
<a id="extcase" href="HtTpS://Example.com/Up">case</a>
<a id="child" href="https://example.com/child"><span id="childspan">icon</span></a>
<a id="blankext" href="https://example.com/blank" target="_blank">blank ext</a>
<a id="blank" href="/page2?via=blank" target="_blank">blank</a>
<a id="userinfo" href=")" +
           o + R"(@example.com/">userinfo</a>
<a id="own" href=")" +
           o + R"HTML(/page2?via=own">own</a>
<a id="rel" href="/page2?via=rel">rel</a>
<a id="nohref">no href</a>
<button id="settingsBtn" onclick="window.__clicks.push('settingsBtn')">settings</button>
<button id="updBtn" onclick="window.__clicks.push('updBtn')">update</button>
</body></html>)HTML";
  }

  httplib::Server own_;
  httplib::Server foreign_;
  int own_port_ = 0;
  int foreign_port_ = 0;
  std::vector<std::thread> threads_;
};

// The toolkit's view behind the dashboard window: these tests drive the page directly.
WebKitWebView* view_of(Window& w) {
  return platform::linux_native::web_view(w.web_window());
}

// Handles the events that are ready and returns without blocking when there are none left. GTK and
// WebKit callbacks run in here, so a test that waits without pumping sees no progress.
void pump() {
  while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
  }
}

// wait_for pumps before each check, so the condition is always tested after the pending events
// were handled, and at least once. False means that 30 seconds passed.
bool pump_until(const std::function<bool()>& done) {
  return wait_for(done, std::chrono::seconds(30), pump);
}

// Makes the asynchronous evaluation look like a plain call by pumping until the callback has
// filled r. The result is always text: the number 1 comes back as "1" and a boolean as "true", so
// callers compare strings.
std::string eval(Window& w, const std::string& script) {
  struct Result {
    bool done = false;
    std::string value;
  } r;
  webkit_web_view_evaluate_javascript(
      view_of(w), script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<Result*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        // A null value means the script failed. The message is returned with the prefix "error: ",
        // so it shows up in the failed comparison of the caller.
        if (v != nullptr) {
          // The string is a new allocation and the value a reference of our own; both are released
          // here after the copy.
          gchar* s = jsc_value_to_string(v);
          out->value = s != nullptr ? s : "";
          g_free(s);
          g_object_unref(v);
        } else {
          out->value = std::string("error: ") + (err != nullptr ? err->message : "");
          if (err != nullptr) g_error_free(err);
        }
        out->done = true;
      },
      &r);
  pump_until([&] { return r.done; });
  return r.value;
}

// A file that cannot be read gives "", so an expectation of an empty log also holds when no log
// was written.
std::string read_text(const fs::path& p) {
  return core::read_file(p).value_or("");
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::init_window_support();
    // GDK reads the allowed backends when it opens the display, so this has to come before
    // gtk_init_check. The XView helper can only look at X11 windows.
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the window tests need an X display";
  }

  void SetUp() override {
    home_ = std::make_unique<vireon::testing::FixtureHome>();
    log_ = home_->root() / "app.log";
    core::log::to_file(log_);
    // Addresses are recorded instead of opening a browser. The lock allows the launcher to be
    // called from a thread other than the test's.
    set_browser_launcher([this](const std::string& url) {
      std::lock_guard lock(mu_);
      launched_.push_back(url);
    });
    // The record of calls outlives a single test, so each one starts by emptying it.
    platform::clear_attribute_calls();
  }

  void TearDown() override {
    // The replaced launcher captures this fixture, so it is taken out before the fixture goes
    // away.
    reset_browser_launcher();
    core::log::to_stderr();
    if (window_) {
      window_.reset();
      // Lets the toolkit finish the events of the destroyed window while the fixture still exists.
      pump();
    }
  }

  // A shown dashboard window on the test server, with the events wired as the program wires them.
  Window& open_window(const std::string& path = "/") {
    // Every call replaces window_, and the returned reference is valid until TearDown resets it.
    WindowOptions options;
    options.url = server_.url(path);
    window_ = std::make_unique<Window>(options, api_);
    Window* w = window_.get();
    // The count rises before the hook is installed, so a higher loads_ does not yet mean that
    // links are hooked; callers that click need wait_hooked as well.
    w->on_loaded = [this, w] {
      ++loads_;
      hook_external_links(*w);
    };
    // The result of on_closing decides whether a close request goes through, which the
    // close-to-tray test depends on.
    w->on_closing = [w] { return on_closing(*w); };
    w->show();
    // The order of the conditions matters: the X server is asked about the window only once there
    // is a handle. The checks are EXPECT because the fatal ASSERT form cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(pump_until([&] { return loads_ > 0 && w->handle() != 0 && view_.viewable(w->handle()); }));
    EXPECT_TRUE(wait_hooked());
    return *w;
  }

  // The flag lives on the page's window object, so each new document starts without it and has to
  // be waited for again.
  bool wait_hooked() {
    return pump_until([&] { return eval(*window_, "window.__vrLinkHooked === true") == "true"; });
  }

  void navigate(const std::string& url) {
    // Taken before the load starts, so that even a very quick load is seen as a change. Waiting
    // for the link hook is left to the caller.
    const int before = loads_;
    window_->load(url);
    ASSERT_TRUE(pump_until([&] { return loads_ > before; }));
  }

  // Returns a copy made under the lock, so the caller can compare it while further addresses
  // arrive.
  std::vector<std::string> launched() {
    std::lock_guard lock(mu_);
    return launched_;
  }
  void clear_launched() {
    std::lock_guard lock(mu_);
    launched_.clear();
  }

  // Clicks the sentinel external link and waits until it reached the browser launcher: every
  // message the page sent before it has then been handled.
  void flush_with_sentinel() {
    eval(*window_, "document.getElementById('sentinel').click()");
    // A list that already ends with the sentinel satisfies this at once, so call clear_launched
    // before flushing a second time.
    ASSERT_TRUE(pump_until([&] {
      const auto l = launched();
      return !l.empty() && l.back() == SENTINEL;
    }));
  }

  std::string uri() const {
    const gchar* u = webkit_web_view_get_uri(view_of(*window_));
    // WebKit returns null while no address is set.
    return u != nullptr ? u : "";
  }

  // Members are destroyed in reverse order, so the server outlives everything below it.
  PageServer server_;
  Api api_;
  vireon::testing::XView view_;
  std::unique_ptr<vireon::testing::FixtureHome> home_;
  fs::path log_;
  std::unique_ptr<Window> window_;
  // Never reset within a test; waits compare it with a value taken earlier.
  int loads_ = 0;
  // Guards launched_.
  std::mutex mu_;
  std::vector<std::string> launched_;
};

TEST_F(Desktop, TitlebarWithoutWindowDoesNothingAndFuseWarns) {
  Api().set_titlebar(false);
  EXPECT_TRUE(platform::attribute_calls().empty());
  EXPECT_EQ(read_text(log_), "") << "set_titlebar logs nothing when there is no window";
  // No window has been opened in this test, so the search has to come back empty, and the whole
  // call may log just one warning.
  fuse_titlebar(WindowSearch{3, 10});
  EXPECT_TRUE(platform::attribute_calls().empty());
  EXPECT_EQ(count_of(read_text(log_), "WARNING fuse_titlebar: 未找到窗口句柄，跳过"), 1u);
}

TEST_F(Desktop, WindowHasItsTitleSizesAndBackground) {
  Window& w = open_window();
  EXPECT_EQ(view_.utf8_property(w.handle(), "_NET_WM_NAME"), "Vireon");
  EXPECT_EQ(view_.size(w.handle()), (std::pair<int, int>{1280, 860}));
  EXPECT_EQ(view_.min_size(w.handle()), (std::pair<int, int>{1000, 660}));
  GdkRGBA bg{};
  webkit_web_view_get_background_color(view_of(w), &bg);
  // Fully opaque colours are written as rgb(...) and others as rgba(...), so the comparison also
  // proves that the background is not translucent. The string is ours to free.
  gchar* colour = gdk_rgba_to_string(&bg);
  EXPECT_STREQ(colour, "rgb(11,13,16)");
  g_free(colour);
  EXPECT_EQ(platform::find_window("Vireon"), w.handle());
}

TEST_F(Desktop, LinkHookSendsOutsideLinksToTheBrowserAndKeepsOwnLinksInside) {
  Window& w = open_window();
  struct Case {
    const char* id;
    bool prevented;
    std::vector<std::string> launched;
    const char* navigates_to;  // path and query, or nullptr when the window stays
  };
  const std::string o = server_.origin();
  // The less obvious rows: "extcase" must reach the browser with its spelling unchanged,
  // "childspan" clicks an element inside the link, "blank" is an own link for a new window that is
  // stopped without being handed over, and "userinfo" counts as an outside link.
  const std::vector<Case> cases = {
      {"ext", true, {"https://example.com/path"}, nullptr},
      {"extcase", true, {"HtTpS://Example.com/Up"}, nullptr},
      {"childspan", true, {"https://example.com/child"}, nullptr},
      {"blankext", true, {"https://example.com/blank"}, nullptr},
      {"blank", true, {}, nullptr},
      {"userinfo", true, {o + "@example.com/"}, nullptr},
      {"nohref", false, {}, nullptr},
      {"own", false, {}, "/page2?via=own"},
      {"rel", false, {}, "/page2?via=rel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh document for each case, so __lastPrevented cannot carry over from the one before.
    navigate(server_.url("/"));
    ASSERT_TRUE(wait_hooked());
    clear_launched();
    // click() dispatches the event synchronously, so the listeners have stored their decision
    // before String(...) reads it.
    const std::string prevented = eval(
        w, std::string("document.getElementById('") + c.id + "').click(); String(window.__lastPrevented)");
    if (c.navigates_to == nullptr) {
      EXPECT_EQ(prevented, c.prevented ? "true" : "false");
    } else {
      // The prevented value is not compared for these cases; arriving at the address is the proof.
      // The hook must then be present on the new page, because the sentinel is clicked there.
      EXPECT_TRUE(pump_until([&] { return uri() == server_.url(c.navigates_to); })) << uri();
      ASSERT_TRUE(wait_hooked());
    }
    // Flushing first gives a wrongly sent address the chance to arrive. For "ext" the list is then
    // the link and the sentinel, for "nohref" the sentinel alone.
    flush_with_sentinel();
    auto want = c.launched;
    want.push_back(SENTINEL);
    EXPECT_EQ(launched(), want);
    if (c.navigates_to == nullptr) {
      EXPECT_EQ(uri(), server_.url("/")) << "the window stays on the dashboard";
    }
  }
}

TEST_F(Desktop, ReloadsKeepOneListenerPerDocument) {
  Window& w = open_window();
  // The counter is a number in the page, compared here in its text form.
  EXPECT_EQ(eval(w, "window.__captureClicks"), "1");
  hook_external_links(w);  // a second loaded event on the same document
  EXPECT_EQ(eval(w, "window.__captureClicks"), "1");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const int before = loads_;
    // The new document restarts the counter at 0, so exactly one listener must be added again; 0
    // would mean a lost hook and 2 a double one.
    webkit_web_view_reload(view_of(w));
    ASSERT_TRUE(pump_until([&] { return loads_ > before; }));
    ASSERT_TRUE(wait_hooked());
    EXPECT_EQ(eval(w, "window.__captureClicks"), "1");
  }
  clear_launched();
  flush_with_sentinel();
  EXPECT_EQ(launched(), std::vector<std::string>{SENTINEL}) << "one click, one hand-over";
}

TEST_F(Desktop, BridgeServesOnlyTheDashboardsOwnOrigin) {
  Window& w = open_window();
  navigate(server_.foreign_url());
  // The foreign page sets this title from its own check for window.vireon, and it has tried both
  // messages by the time it has loaded.
  EXPECT_EQ(eval(w, "document.title"), "no-bridge");
  navigate(server_.url("/"));
  ASSERT_TRUE(wait_hooked());
  // Three addresses that must be refused go before the good one, so the exact list below shows
  // that none of them slipped through ahead of it.
  eval(w,
       "var a = window.vireon.api; a.open_external('javascript:alert(1)'); a.open_external('/relative');"
       "a.open_external('file:///etc/passwd'); a.open_external('https://example.com/ok'); 1");
  ASSERT_TRUE(pump_until([&] { return !launched().empty(); }));
  flush_with_sentinel();
  EXPECT_EQ(launched(), (std::vector<std::string>{"https://example.com/ok", SENTINEL}))
      << "the foreign page's message and the non-web URLs were dropped";
  // open_window does not call fuse_titlebar, so no title bar call is expected from the setup
  // itself.
  EXPECT_TRUE(platform::attribute_calls().empty()) << "the foreign page could not colour the title bar";
}

TEST_F(Desktop, TitlebarStartsDarkAndFollowsThePage) {
  Window& w = open_window();
  const platform::WindowHandle h = w.handle();
  platform::clear_attribute_calls();
  fuse_titlebar();
  using Calls = std::vector<platform::AttributeCall>;
  // Builds the expected record from titlebar_attributes, so the comparisons cover the order and
  // the window handle as well as the values.
  auto sequence = [h](bool dark) {
    Calls out;
    for (const auto& [a, v] : titlebar_attributes(dark)) out.push_back({h, a, v});
    return out;
  };
  EXPECT_EQ(platform::attribute_calls(), sequence(true));
  EXPECT_EQ(view_.utf8_property(h, "_GTK_THEME_VARIANT"), "dark");
  EXPECT_EQ(count_of(read_text(log_), "INFO fuse_titlebar applied hwnd=" + std::to_string(h)), 1u);

  struct Step {
    const char* call;
    bool dark;
  };
  // The call without an argument has to behave like true.
  const Step steps[] = {
      {"set_titlebar(false)", false}, {"set_titlebar()", true}, {"set_titlebar(true)", true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.call);
    platform::clear_attribute_calls();
    eval(w, std::string("window.vireon.api.") + s.call + "; 1");
    // Waits for four calls before comparing the whole list. If titlebar_attributes yields more
    // entries one day, raise this number too, or the comparison may see an incomplete list.
    ASSERT_TRUE(pump_until([] { return platform::attribute_calls().size() >= 4; }));
    EXPECT_EQ(platform::attribute_calls(), sequence(s.dark));
    // A light title bar has no theme variant property at all, hence nullopt and not another text.
    EXPECT_EQ(view_.utf8_property(h, "_GTK_THEME_VARIANT"),
              s.dark ? std::optional<std::string>("dark") : std::nullopt);
  }
  EXPECT_EQ(count_of(read_text(log_), "set_titlebar"), 0u) << "success writes no log line";
}

// The toolkit's save dialog while one is open, else nullptr.
GtkFileChooser* open_file_chooser() {
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_FILE_CHOOSER(w->data);
  }
  g_list_free(windows);
  return found;
}

// An export from the page opens the toolkit's own save dialog, offering the page's name made safe
// as a file name with its filter; the page hears how it ended (here: cancelled, nothing written).
// What a chosen path gets is save_export's, tested with a stand-in chooser.
TEST_F(Desktop, ExportOpensTheSaveDialogAndThePageHearsTheOutcome) {
  Window& w = open_window();
  // The dialog runs its own loop inside the bridge's handler: it is answered from a timer there.
  struct Answer {
    std::string offered, filter;
    bool done = false;
  } answer;
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* a = static_cast<Answer*>(data);
        GtkFileChooser* chooser = open_file_chooser();
        if (chooser == nullptr) return G_SOURCE_CONTINUE;
        gchar* offered = gtk_file_chooser_get_current_name(chooser);
        a->offered = offered != nullptr ? offered : "";
        g_free(offered);
        if (GtkFileFilter* f = gtk_file_chooser_get_filter(chooser)) a->filter = gtk_file_filter_get_name(f);
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        a->done = true;
        return G_SOURCE_REMOVE;
      },
      &answer);
  eval(w,
       "window.__saved = null; window.vireon.api.save_file('../vireon-2025.csv', 'x', 'csv')"
       ".then(function (r) { window.__saved = JSON.stringify(r); }); 1");
  ASSERT_TRUE(pump_until([&] { return answer.done && eval(w, "window.__saved || ''") != ""; }));
  EXPECT_EQ(answer.offered, "_vireon-2025.csv") << "a name, not a path";
  EXPECT_EQ(answer.filter, "CSV 文件");
  EXPECT_EQ(core::Json::parse(eval(w, "window.__saved")),
            core::Json::parse(R"({"ok":false,"cancelled":true})"));
}

TEST_F(Desktop, CloseHidesAndActivationBringsTheWindowBack) {
  Window& w = open_window();
  const platform::WindowHandle h = w.handle();
  // Sends the same message as the close button, so it passes through the on_closing callback set
  // in open_window.
  view_.request_close(h);
  ASSERT_TRUE(pump_until([&] { return !view_.viewable(h); }));
  EXPECT_FALSE(w.destroyed());
  EXPECT_EQ(count_of(read_text(log_), "INFO 窗口隐藏到托盘"), 1u);

  // Hidden, minimised and visible: each comes back visible and not minimised.
  EXPECT_TRUE(activate_existing());
  EXPECT_TRUE(pump_until([&] { return view_.viewable(h); }));

  view_.iconify(h);
  // Activation must start from a window that is really minimised, otherwise the step would prove
  // nothing.
  ASSERT_TRUE(pump_until([&] { return platform::is_iconic(h); }));
  EXPECT_TRUE(activate_existing());
  EXPECT_TRUE(pump_until([&] { return view_.viewable(h) && !platform::is_iconic(h); }));

  EXPECT_TRUE(activate_existing());
  // The window is already visible, so there is no change to wait for; one pump handles whatever
  // the activation caused.
  pump();
  EXPECT_TRUE(view_.viewable(h));
  // One line for each of the three activations above.
  EXPECT_EQ(count_of(read_text(log_), "INFO 二次启动：已唤起已有窗口 hwnd=" + std::to_string(h)), 3u);
}

std::vector<std::string> menu_labels(GtkMenu* menu) {
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c != nullptr; c = c->next) {
    GtkWidget* item = GTK_WIDGET(c->data);
    // Separators have no label of interest and appear as "-", which keeps the positions equal to
    // those activate_item uses.
    out.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
  }
  // Frees only the list; the items still belong to the menu.
  g_list_free(children);
  return out;
}

// Runs the entry's handler without opening the menu. The index starts at 0 and counts the
// separator, so "退出" is 4, not 3.
void activate_item(GtkMenu* menu, int index) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget* item = GTK_WIDGET(g_list_nth_data(children, static_cast<guint>(index)));
  g_list_free(children);
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
}

// The tray keeps its window for the life of the process, so these tests give it one of its own.
class Tray : public Desktop {
 protected:
  Window& tray_window() {
    // The resource directory and its icon have to be in place before setup_tray runs.
    home_->set("VIREON_RESOURCE_DIR", (home_->root() / "res").string());
    fs::create_directories(home_->root() / "res");
    fs::copy_file(VIREON_TEST_ICON, home_->root() / "res" / "icon.ico");
    Window& w = open_window();
    // The port leads the tray's requests to the test server, where /api/reload counts them.
    setup_tray(w, server_.port());
    return w;
  }
};

TEST_F(Tray, MenuEntriesRunTheirActions) {
  Window& w = tray_window();
  EXPECT_EQ(count_of(read_text(log_), "INFO 托盘已启动"), 1u);
  GtkMenu* menu = platform::linux_native::tray_menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu_labels(menu), (std::vector<std::string>{"今日暂无用量", "-", "显示面板", "重新扫描数据源",
                                                         "检查更新", "-", "退出（结束全部后台）"}));
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(children->data))) << "the figures line is not a command";
  g_list_free(children);
  const platform::WindowHandle h = w.handle();

  w.hide();
  ASSERT_TRUE(pump_until([&] { return !view_.viewable(h); }));
  activate_item(menu, 2);
  EXPECT_TRUE(pump_until([&] { return view_.viewable(h); })) << "show the panel";

  // The rescan asks the service, and hands its reply to the open page, which follows that build.
  activate_item(menu, 3);
  EXPECT_TRUE(pump_until([&] { return server_.reloads.load() == 1; })) << "rescan asks the service";
  EXPECT_TRUE(pump_until([&] {
    return eval(w, "window.__followed || ''") ==
           R"({"ok":true,"started":true,"queued":false,"built_at":"</script>"})";
  })) << eval(w, "window.__followed || ''");

  w.hide();
  ASSERT_TRUE(pump_until([&] { return !view_.viewable(h); }));
  activate_item(menu, 4);
  EXPECT_TRUE(pump_until([&] { return view_.viewable(h); }));
  EXPECT_TRUE(pump_until([&] { return eval(w, "window.__clicks.join(',')") == "settingsBtn,updBtn"; }))
      << "check for updates opens the settings view, then starts the check";

  // On a page without those buttons the entry only shows the window.
  navigate(server_.url("/page2"));
  activate_item(menu, 4);
  pump();
  EXPECT_EQ(uri(), server_.url("/page2"));
  EXPECT_TRUE(view_.viewable(h));
}

TEST_F(Tray, TooltipFollowsEveryStoredBuild) {
  const std::string today = core::cst_iso(core::wall_seconds()).substr(0, 10);
  const auto payload = [&](double tokens) {
    return core::Json{{"matrix", core::Json::array({core::Json{
                                     {"date", today}, {"tokens", tokens}, {"cost", 2.5}, {"requests", 1}}})}};
  };
  const auto first_line = [] {
    GList* children = gtk_container_get_children(GTK_CONTAINER(platform::linux_native::tray_menu()));
    std::string label = gtk_menu_item_get_label(GTK_MENU_ITEM(children->data));
    g_list_free(children);
    return label;
  };
  show_usage_in_tray(payload(1500));  // the last build from disk, before the tray is up
  tray_window();
  EXPECT_EQ(platform::linux_native::tray_title(), "Vireon\n今日 1.5K Token · $2.50");
  EXPECT_EQ(first_line(), "今日 1.5K Token · $2.50");
  // This desktop (openbox) has no StatusNotifier host: the indicator falls back to an XEmbed icon,
  // which carries the same text as a real tooltip.
  EXPECT_TRUE(pump_until([] { return platform::linux_native::tray_fallback_tooltip().has_value(); }));
  EXPECT_EQ(platform::linux_native::tray_fallback_tooltip().value_or(""), "Vireon\n今日 1.5K Token · $2.50");
  std::thread([&] { show_usage_in_tray(payload(2e6)); }).join();  // the refresher's thread
  EXPECT_TRUE(pump_until([] {
    return platform::linux_native::tray_title() == "Vireon\n今日 2M Token · $2.50";
  })) << platform::linux_native::tray_title();
  EXPECT_EQ(platform::linux_native::tray_fallback_tooltip().value_or(""), "Vireon\n今日 2M Token · $2.50");
  EXPECT_EQ(first_line(), "今日 2M Token · $2.50");
}

TEST_F(Tray, QuitDiscardsTheStagedUpdateAndExitsWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death statement runs in a fresh copy of this program, which must write where this one looks.
  constexpr const char* MARKER_ENV = "VIREON_TEST_DISCARD_MARKER";
  if (std::getenv(MARKER_ENV) == nullptr) ::setenv(MARKER_ENV, (home_->root() / "discarded").c_str(), 1);
  const fs::path marker = std::getenv(MARKER_ENV);
  struct Case {
    const char* name;
    bool hook_fails;
  };
  for (const Case c : {Case{"discard succeeds", false}, Case{"discard fails", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(marker);
    EXPECT_EXIT(
        {
          tray_window();
          set_discard_staged([&] {
            std::ofstream(marker) << "x";
            if (c.hook_fails) throw std::runtime_error("staged file is busy");
          });
          activate_item(platform::linux_native::tray_menu(), 6);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::exists(marker)) << "the staged update is discarded before the exit";
  }
  ::unsetenv(MARKER_ENV);
}

}  // namespace
}  // namespace vireon::shell
