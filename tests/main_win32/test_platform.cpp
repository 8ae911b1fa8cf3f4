// The Windows desktop facilities of the platform in this process, under wine with an X server: the
// tray's icon and menu, the web window without its engine (all that wine can show of it), and the
// readers of posted messages and URIs.
#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/browser.hpp"
#include "platform/gui.hpp"
#include "platform/tray.hpp"
#include "platform/web_window.hpp"
#include "platform/win32/gui/json_message.hpp"
#include "platform/win32/gui/native.hpp"
#include "platform/window.hpp"

namespace vireon {
namespace {

namespace native = platform::win32_native;

// These cases drive the tray and the web window through the platform's calls, then question the
// real Win32 objects behind them with system calls. The tray case starts the tray, fetches its
// menu and owner window, sends messages to that window and stops the tray. The window cases call
// init_gui before building a WebWindow and end by running the GUI loop, which has to return once
// the window is destroyed. The last two cases feed tables of text to the JSON and URI readers and
// compare every field, rejected input included.
platform::RgbaImage solid_image(int size) {
  platform::RgbaImage img;
  img.width = size;
  img.height = size;
  // The cast comes first, so the whole product is computed in std::size_t. Each pixel takes four
  // bytes: a size of 64 gives 64 * 64 * 4 = 16384 bytes, all 0x80.
  img.pixels.assign(static_cast<std::size_t>(size) * size * 4, 0x80);
  return img;
}

std::string menu_label(HMENU menu, int position) {
  // The buffer starts out empty, so a failed read gives an empty label rather than stray memory. A
  // label longer than 255 characters would be cut, as the last place holds the terminator.
  wchar_t text[256] = L"";
  GetMenuStringW(menu, static_cast<UINT>(position), text, 256, MF_BYPOSITION);
  return native::narrow(text);
}

TEST(WinTray, IconMenuHasTheFiveEntriesWithTheDefaultInBoldAndClicksRunTheirActions) {
  // Atomic, so the counts stay correct even if an action runs on another thread.
  std::atomic<int> runs[5] = {};
  const char* labels[] = {"显示面板", "重新扫描数据源", "检查更新", "", "退出（结束全部后台）"};
  std::vector<platform::TrayEntry> entries;
  for (std::size_t i = 0; i < 5; ++i) {
    entries.push_back({labels[i], nullptr});
    // The empty label stands for the separator and keeps its null action. The index is captured by
    // value because i moves on, while runs is captured by reference and so must outlive the tray.
    if (*labels[i] != '\0') entries[i].action = [&runs, i] { ++runs[i]; };
  }
  platform::TraySpec setup;
  setup.name = "Vireon";
  setup.tooltip = "Vireon";
  setup.image = solid_image(64);
  setup.entries = entries;
  setup.default_entry = 0;
  ASSERT_NO_THROW(platform::start_tray(setup));

  HMENU menu = native::tray_menu();
  HWND owner = native::tray_window();
  ASSERT_NE(menu, nullptr);
  ASSERT_NE(owner, nullptr);
  ASSERT_EQ(GetMenuItemCount(menu), 5);
  // TRUE asks for the position instead of the command id. The two differ here: the entry at
  // position 0 has the id 1.
  EXPECT_EQ(GetMenuDefaultItem(menu, TRUE, 0), 0U);  // the showing entry, drawn in bold
  EXPECT_EQ(menu_label(menu, 0), labels[0]);
  EXPECT_EQ(menu_label(menu, 1), labels[1]);
  EXPECT_EQ(menu_label(menu, 2), labels[2]);
  // GetMenuState answers with all bits set for an item that does not exist, which would also pass
  // this mask, so the count of five asserted above has to hold first.
  EXPECT_NE(GetMenuState(menu, 3, MF_BYPOSITION) & MF_SEPARATOR, 0U);
  EXPECT_EQ(menu_label(menu, 4), labels[4]);

  // A click on the icon runs the default entry; a menu choice runs its own.
  SendMessageW(owner, native::TRAY_CALLBACK, 1, WM_LBUTTONUP);
  SendMessageW(owner, WM_COMMAND, 3, 0);  // menu ids count from 1: the third entry
  // No wait is needed before reading the counts, since SendMessageW returns only after the window
  // procedure has handled the message. Id 3 is position 2, so runs[2] goes up and runs[1] stays at
  // zero.
  EXPECT_EQ(runs[0].load(), 1);
  EXPECT_EQ(runs[1].load(), 0);
  EXPECT_EQ(runs[2].load(), 1);
  EXPECT_EQ(runs[4].load(), 0);

  platform::stop_tray();
  EXPECT_EQ(native::tray_window(), nullptr);
  // The icon is gone from the notification area: changing it fails.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  // An icon is identified by its window and its id together, so the handle fetched before the stop
  // is used again here.
  data.hWnd = owner;
  data.uID = 1;
  data.uFlags = NIF_TIP;
  EXPECT_EQ(Shell_NotifyIconW(NIM_MODIFY, &data), FALSE);
}

TEST(WinTray, AnImageThatIsNoIconFailsTheStart) {
  platform::TraySpec setup;
  setup.image.width = 64;  // no pixels
  setup.image.height = 64;
  setup.entries = {{"x", nullptr}};
  // 64 by 64 pixels are announced and none are supplied. The start must throw and also leave no
  // menu behind, which is why no stop_tray follows.
  EXPECT_THROW(platform::start_tray(setup), std::runtime_error);
  EXPECT_EQ(native::tray_menu(), nullptr);
}

TEST(WinWebWindow, WithoutTheLoaderTheWindowSaysWhyFromItsLoopAndStaysAFrame) {
  ASSERT_TRUE(platform::init_gui());
  platform::WebWindowOptions options;
  options.title = "Vireon loader test";
  options.url = "http://127.0.0.1:9/";
  options.width = 1280;
  options.height = 860;
  platform::WebWindow window(options);
  HWND hwnd = reinterpret_cast<HWND>(window.handle());
  ASSERT_NE(hwnd, nullptr);

  // The handlers are attached after construction: the failure must come from the loop.
  std::string reason;
  int failures = 0;
  int shown = 0;
  // Starts as true, so the check at the end also fails when the failure handler never runs.
  bool closed_on_request = true;
  window.on_shown = [&] { ++shown; };
  // Returning false refuses the close, so WM_CLOSE leaves the window hidden but alive.
  window.on_closing = [&] {
    window.hide();
    return false;
  };
  window.on_view_failed = [&](const std::string& why) {
    reason = why;
    ++failures;
    window.show();
    // Sent rather than posted: on_closing has run by the time the next line looks at the window.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    // Becomes false only when the window still exists and is no longer visible.
    closed_on_request = IsWindow(hwnd) == FALSE || IsWindowVisible(hwnd) != FALSE;
    // This second showing after a hide must not call on_shown again, which the count of 1 below
    // proves.
    window.show();
    window.destroy();  // ends the loop
  };
  // If the window is still there after 20 seconds, the timer destroys it so that the loop can end.
  // A failure that never came then shows as failures == 0. The lambda must capture nothing,
  // because SetTimer takes a plain function pointer.
  SetTimer(hwnd, 1, 20000, [](HWND w, UINT, UINT_PTR, DWORD) { DestroyWindow(w); });  // hang guard
  platform::run_gui_loop();

  EXPECT_EQ(failures, 1);
  EXPECT_NE(reason.find("WebView2Loader.dll"), std::string::npos) << reason;
  EXPECT_FALSE(closed_on_request);  // hidden, not destroyed
  EXPECT_EQ(shown, 1);              // the first showing only
  EXPECT_FALSE(native::web_view_ready(window));
  EXPECT_TRUE(window.destroyed());
}

TEST(WinWebWindow, SizesColourAndTitleAreThoseAsked) {
  ASSERT_TRUE(platform::init_gui());
  platform::WebWindowOptions options;
  options.title = "Vireon size test";
  options.url = "http://127.0.0.1:9/";
  options.width = 1280;
  options.height = 860;
  options.min_width = 1000;
  options.min_height = 660;
  options.background = "#0B0D10";
  options.icons = {solid_image(16), solid_image(32)};
  platform::WebWindow window(options);
  HWND hwnd = reinterpret_cast<HWND>(window.handle());
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(FindWindowW(nullptr, L"Vireon size test"), hwnd);

  HDC screen = GetDC(nullptr);
  // The options are in units of 1/96 inch and the window is in pixels. At 96 dpi a width of 1280
  // stays 1280; at 144 dpi it becomes 1920, and the minimum of 1000 becomes 1500.
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  RECT r{};
  GetWindowRect(hwnd, &r);
  EXPECT_EQ(r.right - r.left, MulDiv(1280, dpi, 96));
  EXPECT_EQ(r.bottom - r.top, MulDiv(860, dpi, 96));
  MINMAXINFO info{};
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ(info.ptMinTrackSize.x, MulDiv(1000, dpi, 96));
  EXPECT_EQ(info.ptMinTrackSize.y, MulDiv(660, dpi, 96));

  LOGBRUSH brush{};
  // The background brush belongs to the window class, not to the single window. RGB puts red in
  // the lowest byte, so #0B0D10 compares as 0x00100D0B.
  GetObjectW(reinterpret_cast<HBRUSH>(GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND)), sizeof(brush), &brush);
  EXPECT_EQ(brush.lbColor, RGB(0x0B, 0x0D, 0x10));
  EXPECT_NE(SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0), 0);
  window.destroy();
  // No hang guard here: the loop starts after the window is destroyed and must return by itself.
  platform::run_gui_loop();
}

TEST(WinJsonMessage, ReadsTheMembersTheBridgeSends) {
  struct Case {
    const char* json;
    bool object;
    const char* member;
    // Empty when the member is missing or is not a string.
    std::optional<std::string> text;
    // Empty when the member is missing or the text is no valid object; a null member is present
    // and counts as false.
    std::optional<bool> truthy;
  };
  // Truth follows JavaScript: 0, false and null are false, while the string "no" and an object are
  // true. A surrogate pair becomes one four-byte UTF-8 character, and of two equal names the last
  // one wins. A trailing comma, a leading zero or text after the object makes the whole message
  // invalid.
  const Case cases[] = {
      {R"({"method":"open_external","url":"https://example.com/"})", true, "url", "https://example.com/",
       true},
      {R"({"method":"set_titlebar","dark":false})", true, "dark", std::nullopt, false},
      {R"({"dark":0})", true, "dark", std::nullopt, false},
      {R"({"dark":"no"})", true, "dark", "no", true},
      {R"({"dark":null})", true, "dark", std::nullopt, false},
      {R"({"dark":{"a":[1,2,{"b":true}]}})", true, "dark", std::nullopt, true},
      {R"({"method":"x"})", true, "dark", std::nullopt, std::nullopt},
      {R"( { "u" : "a\"b\\c\u00e9\ud83d\ude00" } )", true, "u", "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80", true},
      {R"({"u":"\ud800x"})", true, "u", "\xef\xbf\xbdx", true},  // a lone surrogate
      {R"({"a":1,"a":"last"})", true, "a", "last", true},
      {R"(["open_external"])", false, "method", std::nullopt, std::nullopt},
      {R"("text")", false, "method", std::nullopt, std::nullopt},
      {R"({"a":1,})", false, "a", std::nullopt, std::nullopt},
      {R"({"a":01})", false, "a", std::nullopt, std::nullopt},
      {R"({"a":"x"} trailing)", false, "a", std::nullopt, std::nullopt},
      {"", false, "a", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const native::JsonMessage m(c.json);
    EXPECT_EQ(m.is_object(), c.object) << c.json;
    // Asked for invalid messages too: the readers must answer with nothing instead of failing.
    EXPECT_EQ(m.string_property(c.member), c.text) << c.json;
    EXPECT_EQ(m.truthy_property(c.member), c.truthy) << c.json;
  }
}

TEST(WinUri, SchemeAndHostOfAbsoluteUris) {
  struct Case {
    const char* uri;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  // User info, port and the brackets of an IPv6 address are left out of the host, and letter case
  // is kept. A URI without an authority still parses, with an empty host; a missing scheme, a
  // scheme starting with a digit, a bad port, a bad escape or a space gives nothing.
  const Case cases[] = {
      {"https://example.com/a?b#c", std::pair<std::string, std::string>{"https", "example.com"}},
      {"HTTP://user:pw@Host.example:8080/", std::pair<std::string, std::string>{"HTTP", "Host.example"}},
      {"http://[::1]:8420/", std::pair<std::string, std::string>{"http", "::1"}},
      {"mailto:someone@example.com", std::pair<std::string, std::string>{"mailto", ""}},
      {"/relative/path", std::nullopt},
      {"1http://x/", std::nullopt},
      {"http://host:80a/", std::nullopt},
      {"http://host/%zz", std::nullopt},
      {"http://ho st/", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parts = platform::parse_uri(c.uri);
    // Must stop the test on a mismatch, because c.parts is dereferenced below whenever parts has a
    // value.
    ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.uri;
    if (parts) {
      EXPECT_EQ(parts->scheme, c.parts->first) << c.uri;
      EXPECT_EQ(parts->host, c.parts->second) << c.uri;
    }
  }
}

}  // namespace
}  // namespace vireon
