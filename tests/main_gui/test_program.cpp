// The whole program on a private display: the window shows the dashboard, outside links reach the
// browser launcher, closing hides while the service keeps answering, a second launch brings the
// window back and exits 0, and without a tray icon closing says so
// and quits.
#include <httplib.h>  // before the X11 headers

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "platform/image.hpp"
#include "platform/window.hpp"
#include "tests/main_gui/notification_service.hpp"
#include "tests/main_gui/x_support.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/ports.hpp"

namespace vireon::shell {
namespace {

namespace fs = std::filesystem;
using testing::wait_for;

constexpr unsigned long PAGE_COLOUR = 0xFF00FF;
constexpr const char* OUTSIDE_LINK = "https://example.com/outside";

// The page paints itself magenta with a green outside link in its top-left corner.
const char* TEST_PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>test</title></head>
<body style="margin:0;background:#ff00ff">
<a href="https://example.com/outside" style="display:block;width:400px;height:200px;background:#00ff00">outside</a>
<p>dashboard</p></body></html>)HTML";

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("VIREON_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "VIREON_BIN_DIR names the folder of the program";
    exe_ = fs::path(bin) / "vireon";
    ASSERT_TRUE(fs::exists(exe_));
    res_ = home_.root() / "res";
    fs::create_directories(res_ / "webapp" / "static");
    home_.write(res_ / "webapp" / "static" / "index.html", TEST_PAGE);
    fs::create_directories(home_.root() / "run");
    fs::permissions(home_.root() / "run", fs::perms::owner_all);
    home_.set("XDG_RUNTIME_DIR", (home_.root() / "run").string());
    // A desktop session as Linux has it: no LOCALAPPDATA, the XDG folders' defaults below home.
    for (const char* v : {"LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
      home_.unset(v);
    home_.set("VIREON_RESOURCE_DIR", res_.string());
    home_.set("VIREON_TEST_OPEN_EXTERNAL_LOG", (home_.root() / "browser.log").string());
    home_.set("VIREON_PORT_BASE", std::to_string(ports_.first()));
  }

  void TearDown() override {
    program_.reset();  // killed if still running
    // The window of a killed program goes with its connection; wait so the next test starts clean.
    wait_for([] { return !platform::find_window("Vireon").has_value(); }, std::chrono::seconds(10));
  }

  void with_icon() { fs::copy_file(VIREON_TEST_ICON, res_ / "icon.ico"); }

  // The program with this test's environment (the fixture home and the private display).
  std::unique_ptr<vireon::testing::Child> spawn() const {
    return std::make_unique<vireon::testing::Child>(exe_, std::vector<std::string>{}, nullptr);
  }

  void start() {
    program_ = spawn();
    ASSERT_TRUE(program_->started());
    ASSERT_TRUE(wait_for([&] {
      window_ = platform::find_window("Vireon");
      return window_ && view_.viewable(*window_);
    })) << "the window titled Vireon appears\n"
        << log();
    const std::string text = log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("选定端口 ([0-9]+)"))) << text;
    port_ = std::stoi(m[1].str());
  }

  bool alive() const { return program_ && program_->alive(); }

  fs::path state_dir() const { return home_.home() / ".local" / "state" / "vireon"; }
  std::string log() const { return core::read_file(state_dir() / "app.log").value_or(""); }
  std::string browser_log() const { return core::read_file(home_.root() / "browser.log").value_or(""); }

  bool page_painted() const { return view_.colour_share(*window_, PAGE_COLOUR) > 0.3; }

  vireon::testing::PortSlot ports_;  // the program's port range, no other test process's
  vireon::testing::FixtureHome home_;
  vireon::testing::XView view_;
  fs::path exe_;
  fs::path res_;
  std::unique_ptr<vireon::testing::Child> program_;
  int port_ = 0;
  std::optional<platform::WindowHandle> window_;
};

TEST_F(Program, WindowShowsTheDashboardAndOutsideLinksReachTheBrowser) {
  with_icon();
  start();
  EXPECT_EQ(view_.size(*window_), (std::pair<int, int>{1280, 860}));
  ASSERT_TRUE(wait_for([&] { return page_painted(); })) << "the page is shown in the window";

  const fs::path shots = VIREON_TEST_SCREENSHOTS;
  fs::create_directories(shots);
  const fs::path shot = shots / "desktop-window.png";
  fs::remove(shot);
  vireon::testing::Child import("import", {"-window", "root", shot.string()}, nullptr);
  EXPECT_EQ(import.wait(), 0);
  EXPECT_TRUE(fs::exists(shot));

  EXPECT_TRUE(wait_for([&] {
    return count_of(log(), "INFO fuse_titlebar applied hwnd=" + std::to_string(*window_)) == 1;
  })) << log();
  EXPECT_EQ(count_of(log(), "INFO 托盘已启动"), 1u);

  // A real pointer click on the link; retried while the page may still be installing its hook.
  bool reached = false;
  for (int attempt = 0; attempt < 5 && !reached; ++attempt) {
    view_.click(*window_, 100, 100);
    reached = wait_for([&] { return browser_log().find(OUTSIDE_LINK) != std::string::npos; },
                       std::chrono::seconds(5));
  }
  EXPECT_TRUE(reached) << "the outside link reaches the browser launcher";
  EXPECT_TRUE(alive());
  EXPECT_TRUE(page_painted()) << "the window stays on the dashboard";
  EXPECT_EQ(platform::find_window("Vireon"), window_);
}

// A budget that today's usage passes: the program sends one notification to the session's
// notification service and turns the tray icon red; started again, it remembers the notice.
TEST_F(Program, BudgetCrossingNotifiesOnceAndTurnsTheTrayRed) {
  with_icon();
  fs::copy_file(fs::path(std::getenv("VIREON_BIN_DIR")) / "pricing-bundled.json.gz",
                res_ / "pricing-bundled.json.gz");
  const std::string now = core::cst_iso(core::wall_seconds());
  home_.write(
      home_.home() / ".claude" / "projects" / "demo" / "today.jsonl",
      R"({"type":"assistant","timestamp":")" + now + R"(","sessionId":"sess-budget-1",)" +
          R"("message":{"id":"b1","model":"claude-sonnet-4-20250514","usage":{"input_tokens":100000,)" +
          R"("output_tokens":1000}}})" + "\n");
  home_.write(home_.home() / ".config" / "vireon" / "settings.json",
              R"({"budgets":[{"period":"day","amount":0.05}]})");
  vireon::testing::NotificationWatch watch(home_.root());
  ASSERT_TRUE(watch.ready());
  ASSERT_TRUE(watch.start_daemon()) << watch.daemon_errors();
  const fs::path red_icon = home_.root() / "run" / "vireon" / "tray-icon-budget-100.png";

  start();
  ASSERT_TRUE(wait_for([&] { return watch.calls().find("Vireon 预算已超出") != std::string::npos; },
                       std::chrono::seconds(60)))
      << watch.calls() << log();
  EXPECT_NE(watch.calls().find("今日全部工具已用 $"), std::string::npos) << watch.calls();
  ASSERT_TRUE(wait_for([&] { return fs::exists(red_icon); })) << log();
  const platform::RgbaImage icon =
      platform::decode_image(core::read_file(red_icon).value_or(""), platform::ImageFormat::png);
  const int at = icon.width - icon.width / 6;
  const std::uint8_t* p = &icon.pixels[(static_cast<std::size_t>(at) * icon.width + at) * 4];
  EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), (std::array<int, 3>{0xDC, 0x26, 0x26}));
  const fs::path shots = VIREON_TEST_SCREENSHOTS;
  fs::create_directories(shots);
  vireon::testing::Child shot(
      "import", {"-window", "root", (shots / "desktop-budget-notification.png").string()}, nullptr);
  EXPECT_EQ(shot.wait(), 0);
  EXPECT_EQ(count_of(log(), "预算提醒: "), 1u) << log();

  // Started again on the same folders: the tray is red at once and nothing is told again.
  program_.reset();
  wait_for([] { return !platform::find_window("Vireon").has_value(); }, std::chrono::seconds(10));
  fs::remove(red_icon);
  start();
  ASSERT_TRUE(wait_for([&] { return fs::exists(red_icon); }, std::chrono::seconds(60))) << log();
  EXPECT_EQ(count_of(log(), "预算提醒: "), 1u) << log();
  EXPECT_EQ(count_of(watch.calls(), "Vireon 预算已超出"), 1u) << watch.calls();
}

// The real page with the last build on disk, the state of every start but the first: the window's
// first paint shows the headline figures, not a blank page or a "no data" text.
TEST_F(Program, FirstPaintShowsTheFiguresOfTheLastBuild) {
  home_.unset("VIREON_RESOURCE_DIR");  // the program's own folder: the real page and icon
  const std::string now = core::cst_iso(core::wall_seconds());
  const std::string today = now.substr(0, 10);
  const std::string row =
      R"({"date":")" + today +
      R"(","agent":"claude-code","model":"claude-sonnet-4-5","session":"s1","tokens":3456789,"cost":12.34,)"
      R"("requests":42,"inp":1000,"out":2000,"cr":3450000,"cw":3789,"think":0,"priced":42,"unpriced":0})";
  const std::string payload =
      R"({"generated_at":")" + now + R"(","cny_rate":7.1,"range":{"min":")" + today + R"(","max":")" + today +
      R"("},"matrix":[)" + row +
      R"(],"agents":[],"models":[],"kpi_all":{"tokens":3456789,"requests":42,"cost_usd":12.34,"cache_rate":0.99,)"
      R"("unpriced_tokens":0,"unpriced_requests":0,"plan_tokens":0,"plan_models":[]},"source_notes":{},)"
      R"("coverage":[],"scan_errors":[],"cache_stats":{"hit":0,"miss":0,"verdict":0}})";
  home_.write(state_dir() / "last-build.json",
              R"({"fmt":1,"built_at":")" + now + R"(","data":)" + payload + "}");
  start();
  EXPECT_TRUE(wait_for([&] { return vireon::testing::figures_visible(view_.picture(*window_)); }))
      << "the headline cards show figures";

  const fs::path shots = VIREON_TEST_SCREENSHOTS;
  fs::create_directories(shots);
  const fs::path shot = shots / "desktop-window-figures.png";
  fs::remove(shot);
  vireon::testing::Child import("import", {"-window", "root", shot.string()}, nullptr);
  ASSERT_EQ(import.wait(), 0);
  const fs::path ppm = home_.root() / "shot.ppm";
  vireon::testing::Child convert("convert", {shot.string(), "-depth", "8", ppm.string()}, nullptr);
  ASSERT_EQ(convert.wait(), 0);
  const auto pic = vireon::testing::read_ppm(core::read_file(ppm).value_or(""));
  ASSERT_TRUE(pic.has_value());
  const auto headline = vireon::testing::headline_of(*pic);
  EXPECT_GE(headline.figure_pixels, vireon::testing::FIGURE_PIXELS)
      << "the screenshot shows figures in the headline cards (band " << headline.top << ".."
      << headline.bottom << ")";
  EXPECT_EQ(count_of(log(), "看板数据构建完成"), 0u) << "the figures come from the last build, not a new one";
}

TEST_F(Program, CloseHidesWhileTheServiceAnswersAndASecondLaunchShowsIt) {
  with_icon();
  start();
  view_.request_close(*window_);
  ASSERT_TRUE(wait_for([&] { return !view_.viewable(*window_); })) << "closing hides the window";
  EXPECT_TRUE(alive()) << "the program keeps running";
  EXPECT_TRUE(wait_for([&] { return count_of(log(), "INFO 窗口隐藏到托盘") == 1; }));

  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(5, 0);
  const auto res = client.Get("/");
  ASSERT_TRUE(res) << "the service keeps answering";
  EXPECT_EQ(res->status, 200);

  EXPECT_EQ(spawn()->wait(), 0) << "the second launch hands over and exits 0";
  EXPECT_TRUE(wait_for([&] { return view_.viewable(*window_); })) << "the hidden window is shown again";
  EXPECT_EQ(count_of(log(), "INFO 二次启动：已唤起已有窗口 hwnd=" + std::to_string(*window_)), 1u) << log();
  EXPECT_TRUE(alive());
}

TEST_F(Program, WithoutATrayClosingSaysSoOnceAndQuits) {
  start();  // no icon.ico: the tray cannot be made
  ASSERT_TRUE(wait_for([&] { return page_painted(); }));
  EXPECT_EQ(count_of(log(), "WARNING 托盘初始化失败（不影响主功能），没有托盘图标，关闭窗口将退出程序:"), 1u)
      << log();
  EXPECT_NE(log().find("icon.ico"), std::string::npos) << "the log says what failed\n" << log();
  EXPECT_EQ(count_of(log(), "托盘已启动"), 0u);

  // A hidden window could never come back: closing tells why, then quits.
  view_.request_close(*window_);
  std::optional<platform::WindowHandle> notice;
  ASSERT_TRUE(wait_for([&] {
    notice = platform::find_window("Vireon 托盘");
    return notice && view_.viewable(*notice);
  })) << log();
  EXPECT_TRUE(alive()) << "the program waits for the notice to be read";
  view_.request_close(*notice);
  EXPECT_EQ(program_->wait(), 0);
  EXPECT_EQ(count_of(log(), "INFO 没有托盘图标：关闭窗口即退出"), 1u) << log();
}

}  // namespace
}  // namespace vireon::shell
