// The Windows desktop facilities of the platform in this process, under wine with an X server: the
// tray's icon and menu, the lookup of the installed browser runtime, the web window without its
// engine and with the stand-in runtime (standin_runtime.cpp) registered where the real one would
// be, and the readers of posted messages and URIs.
#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/browser.hpp"
#include "platform/gui.hpp"
#include "platform/notify.hpp"
#include "platform/tray.hpp"
#include "platform/web_window.hpp"
#include "platform/win32/gui/json_message.hpp"
#include "platform/win32/gui/native.hpp"
#include "platform/win32/gui/webview_runtime.hpp"
#include "platform/win32/wsl.hpp"
#include "platform/window.hpp"
#include "platform/wsl.hpp"

namespace vireon {
namespace {

namespace native = platform::win32_native;

platform::RgbaImage solid_image(int size) {
  platform::RgbaImage img;
  img.width = size;
  img.height = size;
  img.pixels.assign(static_cast<std::size_t>(size) * size * 4, 0x80);
  return img;
}

// Looks the entry up by position, not by command id, and narrows the text so that it compares with
// the labels the test passed in. Labels longer than 255 characters would be cut.
std::string menu_label(HMENU menu, int position) {
  wchar_t text[256] = L"";
  GetMenuStringW(menu, static_cast<UINT>(position), text, 256, MF_BYPOSITION);
  return native::narrow(text);
}

TEST(WinTray, IconMenuHasTheFiveEntriesWithTheDefaultInBoldAndClicksRunTheirActions) {
  // Atomic, so an action may run on a thread other than the test's.
  std::atomic<int> runs[5] = {};
  const char* labels[] = {"显示面板", "重新扫描数据源", "检查更新", "", "退出（结束全部后台）"};
  std::vector<platform::TrayEntry> entries;
  for (std::size_t i = 0; i < 5; ++i) {
    entries.push_back({labels[i], nullptr});
    // The empty label is the separator and gets no action. The index is captured by value, as each
    // action must keep its own; the counters are captured by reference, so the tray has to stop
    // before they go out of scope.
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
  // TRUE asks for the position of the default item rather than its command id.
  EXPECT_EQ(GetMenuDefaultItem(menu, TRUE, 0), 0U);  // the showing entry, drawn in bold
  EXPECT_EQ(menu_label(menu, 0), labels[0]);
  EXPECT_EQ(menu_label(menu, 1), labels[1]);
  EXPECT_EQ(menu_label(menu, 2), labels[2]);
  EXPECT_NE(GetMenuState(menu, 3, MF_BYPOSITION) & MF_SEPARATOR, 0U);
  EXPECT_EQ(menu_label(menu, 4), labels[4]);

  // A click on the icon runs the default entry; a menu choice runs its own.
  SendMessageW(owner, native::TRAY_CALLBACK, 1, WM_LBUTTONUP);
  SendMessageW(owner, WM_COMMAND, 3, 0);  // menu ids count from 1: the third entry
  // SendMessageW returns only after the window has handled the message, so the counters can be
  // read without waiting. The entries not clicked must stay at 0.
  EXPECT_EQ(runs[0].load(), 1);
  EXPECT_EQ(runs[1].load(), 0);
  EXPECT_EQ(runs[2].load(), 1);
  EXPECT_EQ(runs[4].load(), 0);

  platform::stop_tray();
  EXPECT_EQ(native::tray_window(), nullptr);
  // The icon is gone from the notification area: changing it fails.
  NOTIFYICONDATAW data{};
  // Names the icon by its owner window, saved before the stop, and its id 1, the same number the
  // simulated click passed as wParam.
  data.cbSize = sizeof(data);
  data.hWnd = owner;
  data.uID = 1;
  data.uFlags = NIF_TIP;
  EXPECT_EQ(Shell_NotifyIconW(NIM_MODIFY, &data), FALSE);
}

// The notification area refuses the icon this many more times (adds and modifies alike).
std::atomic<int> REFUSALS{0};
// Counts attempts to add the icon, refused ones included, because the count goes up before the
// refusal is decided.
std::atomic<int> ADDS{0};
BOOL refusing_notify(DWORD message, PNOTIFYICONDATAW data) {
  if (message == NIM_ADD) ++ADDS;
  // fetch_sub returns the value before the subtraction: with 4 set, four calls see 4, 3, 2 and 1
  // and are refused, and the fifth sees 0 and goes through. Other messages, such as a delete,
  // don't use up a refusal, since the message is tested first.
  if ((message == NIM_ADD || message == NIM_MODIFY) && REFUSALS.fetch_sub(1) > 0) return FALSE;
  return Shell_NotifyIconW(message, data);
}

TEST(WinTray, AnIconTheShellRefusesIsAddedAgainOnItsRestartAndOnATimer) {
  REFUSALS = 4;  // the first add and its check, then the add after the shell's restart and its check
  ADDS = 0;
  native::set_notify_icon(refusing_notify);
  platform::TraySpec setup;
  setup.tooltip = "Vireon";
  setup.image = solid_image(64);
  setup.entries = {{"显示面板", nullptr}};
  ASSERT_NO_THROW(platform::start_tray(setup));  // the program goes on; the icon comes later
  EXPECT_FALSE(native::tray_icon_shown());
  EXPECT_EQ(ADDS.load(), 1);
  // The shell broadcasts this registered message when it creates its taskbar, and icons must then
  // be added anew. The add and its check use up the last two refusals.
  SendMessageW(native::tray_window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_EQ(ADDS.load(), 2);
  EXPECT_FALSE(native::tray_icon_shown());
  // This loop only sleeps and handles no messages, so the retry has to come from another thread
  // than the test's.
  for (int i = 0; i < 200 && !native::tray_icon_shown(); ++i) Sleep(50);  // hang guard: 10 s
  EXPECT_TRUE(native::tray_icon_shown());
  // The first add, the one after the restart, and a single add by the timer, which finds no
  // refusals left.
  EXPECT_EQ(ADDS.load(), 3);
  platform::stop_tray();
  // The hook is global, so it has to be removed or the next tray test would go through it.
  native::set_notify_icon(nullptr);
}

// What the tray asked of the notification area after its start: the balloons and the images.
std::mutex SEEN_MU;
// Each entry is title, text and level joined with "|". Both lists are guarded by SEEN_MU, since
// the hook may be called on the tray's thread.
std::vector<std::wstring> BALLOONS;
std::vector<HICON> ICONS;
// Records and then passes the call on unchanged, so the tray still gets the shell's real answer.
// Only modifications are noted: the image given with the first add is not in ICONS.
BOOL recording_notify(DWORD message, PNOTIFYICONDATAW data) {
  if (message == NIM_MODIFY) {
    std::lock_guard lock(SEEN_MU);
    // The flags say which fields of the structure are valid, so a field is read only under its own
    // flag.
    if (data->uFlags & NIF_INFO)
      BALLOONS.push_back(std::wstring(data->szInfoTitle) + L"|" + data->szInfo + L"|" +
                         (data->dwInfoFlags == NIIF_ERROR ? L"error" : L"warning"));
    if (data->uFlags & NIF_ICON) ICONS.push_back(data->hIcon);
  }
  return Shell_NotifyIconW(message, data);
}

// A budget notice is the tray icon's balloon; a budget level replaces the icon's image.
TEST(WinTray, NoticesAreTheIconsBalloonAndLevelsReplaceItsImage) {
  platform::Notification note;
  note.title = "Vireon 预算已超出";
  note.body = "今日全部工具已用 $12.00";
  note.urgent = true;
  EXPECT_FALSE(platform::show_notification(note));  // no icon: not shown
  native::set_notify_icon(recording_notify);
  platform::TraySpec setup;
  setup.tooltip = "Vireon";
  setup.image = solid_image(64);
  setup.entries = {{"显示面板", nullptr}};
  ASSERT_NO_THROW(platform::start_tray(setup));
  EXPECT_TRUE(platform::show_notification(note));
  platform::set_tray_image(solid_image(64), "budget-100");
  // The calls may return before the notification area has been asked, so the test waits until both
  // a balloon and an image are recorded.
  const auto seen = [] {
    std::lock_guard lock(SEEN_MU);
    return !BALLOONS.empty() && !ICONS.empty();
  };
  for (int i = 0; i < 200 && !seen(); ++i) Sleep(50);  // hang guard: 10 s
  {
    std::lock_guard lock(SEEN_MU);
    // Exactly one: the balloon refused before the start must not turn up later. The urgent flag of
    // the notice is what makes its level "error".
    ASSERT_EQ(BALLOONS.size(), 1U);
    EXPECT_EQ(native::narrow(BALLOONS[0].c_str()), "Vireon 预算已超出|今日全部工具已用 $12.00|error");
    ASSERT_EQ(ICONS.size(), 1U);
    EXPECT_NE(ICONS[0], nullptr);
  }
  platform::stop_tray();
  native::set_notify_icon(nullptr);
}

// The size claims 64 x 64 but the pixel buffer is empty. The start must throw, and must leave no
// menu behind.
TEST(WinTray, AnImageThatIsNoIconFailsTheStart) {
  platform::TraySpec setup;
  setup.image.width = 64;  // no pixels
  setup.image.height = 64;
  setup.entries = {{"x", nullptr}};
  EXPECT_THROW(platform::start_tray(setup), std::runtime_error);
  EXPECT_EQ(native::tray_menu(), nullptr);
}

// The runtime's registration in one hive: its folder, or none. HKLM is written in its 32-bit view,
// where EdgeUpdate writes it.
void register_runtime(HKEY hive, const std::wstring& folder) {
  // A failed ASSERT leaves this helper only; the calling test goes on.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(hive, native::RUNTIME_CLIENT_STATE_KEY, 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and includes the terminator, as a REG_SZ value needs: L"ab" takes 6.
  const DWORD bytes = static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t));
  RegSetValueExW(key, native::RUNTIME_FOLDER_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                 bytes);
  RegCloseKey(key);
}
// Removes the key from the same 32-bit view it was written to. Results are ignored, so it can be
// called when nothing is registered.
void unregister_runtimes() {
  for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
    RegDeleteKeyExW(hive, native::RUNTIME_CLIENT_STATE_KEY, KEY_WOW64_32KEY, 0);
}

// The stand-in runtime's folder in the build, as a Windows path.
std::wstring standin_folder() {
  // Under wine, drive Z: maps the Unix root, so a path such as /build/x becomes Z:\\build\\x once
  // the slashes are turned.
  std::wstring w = L"Z:" + native::widen(VR_STANDIN_RUNTIME);
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  return w;
}

// Reads the file the DLL writes beside itself. A missing file gives an empty string, so the
// searches in it fail and no exception is thrown.
std::string standin_log() {
  std::ifstream in(std::filesystem::path(standin_folder() + L"\\EBWebView\\x64\\standin.log"),
                   std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa". Callers add "\n" where a whole line ending has to match.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(WinRuntime, TheNewestRegisteredFolderThatHoldsTheRuntimeIsTaken) {
  unregister_runtimes();
  EXPECT_EQ(native::installed_runtime_dll(), std::nullopt);
  // A key whose folder lost its runtime (an uninstall that left the key) is passed over.
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  register_runtime(HKEY_CURRENT_USER, std::wstring(temp) + L"vr-no-runtime\\132.0.0.1");
  EXPECT_EQ(native::installed_runtime_dll(), std::nullopt);
  // Writes over the stale value from the step before, as both use the same key and value name.
  register_runtime(HKEY_CURRENT_USER, standin_folder());
  const std::wstring dll = standin_folder() + native::RUNTIME_DLL_PART;
  EXPECT_EQ(native::installed_runtime_dll(), std::optional<std::wstring>(dll));
  // Per machine, the same version: both name the same DLL; a stale machine key changes nothing.
  register_runtime(HKEY_LOCAL_MACHINE, std::wstring(temp) + L"vr-no-runtime\\140.0.0.1");
  EXPECT_EQ(native::installed_runtime_dll(), std::optional<std::wstring>(dll));
  register_runtime(HKEY_LOCAL_MACHINE, standin_folder() + L"\\");
  EXPECT_EQ(native::installed_runtime_dll(),
            std::optional<std::wstring>(dll));  // its trailing separator dropped
  unregister_runtimes();

  // An empty version means that the folder's last part is not a dotted number; "1..2", with its
  // empty middle part, is refused as well.
  struct Case {
    const wchar_t* folder;
    std::vector<unsigned long> version;
  };
  const Case cases[] = {
      {L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\131.0.2903.146", {131, 0, 2903, 146}},
      {L"C:\\x\\140.0.1\\", {140, 0, 1}},
      {L"C:\\x\\Application", {}},
      {L"C:\\x\\1..2", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(native::runtime_folder_version(c.folder), c.version) << native::narrow(c.folder);
  // The parts compare as numbers: 2903 is above 900, although as text "2903" would sort below
  // "900".
  EXPECT_GT(native::runtime_folder_version(L"x\\131.0.2903.146"),
            native::runtime_folder_version(L"x\\131.0.900.1"));
}

TEST(WinWebWindow, TheStandinRuntimeIsFoundAndDrivesTheViewThroughFocusFailureAndScale) {
  ASSERT_TRUE(platform::init_gui());
  unregister_runtimes();
  register_runtime(HKEY_CURRENT_USER, standin_folder());
  // The DLL only ever appends, so an old log would spoil the counts further down.
  DeleteFileW((standin_folder() + L"\\EBWebView\\x64\\standin.log").c_str());
  using FailFn = void (*)(int);
  platform::WebWindowOptions options;
  options.title = "Vireon runtime test";
  options.url = "http://127.0.0.1:9/";
  options.width = 1280;
  options.height = 860;
  options.background = "#0B0D10";
  options.start_script = "window.started = 1;";
  platform::WebWindow window(options);
  HWND hwnd = reinterpret_cast<HWND>(window.handle());
  int loaded = 0;
  std::string failure;
  // Records the reason and ends the loop, so an unexpected failure shows up in the checks at once
  // instead of waiting for the timer.
  window.on_view_failed = [&](platform::ViewProblem, const std::string& why) {
    failure = why;
    window.destroy();
  };
  // Steps through three loads. The first activates the window and fails the renderer, which must
  // reload the page; the second fails the browser process, which must build a new view; the third
  // runs a script and ends the loop. Each completion comes from the loop, so the next load never
  // begins inside this call.
  window.on_loaded = [&] {
    // The runtime DLL is already loaded in this process when a page completes, so it is found by
    // its bare name and the test hook is taken from its exports.
    const auto fail = reinterpret_cast<FailFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"EmbeddedBrowserWebView.dll"), "vr_standin_fail")));
    ++loaded;
    if (loaded == 1) {
      SendMessageW(hwnd, WM_ACTIVATE, WA_ACTIVE, 0);  // a restore, an Alt+Tab, a second launch
      if (fail != nullptr) fail(1);                   // a renderer: the page again
    } else if (loaded == 2) {
      if (fail != nullptr) fail(0);  // the browser: a new view
    } else {
      window.run_script("document.title");
      window.destroy();
    }
  };
  window.show();
  SetTimer(hwnd, 1, 30000, [](HWND w, UINT, UINT_PTR, DWORD) { DestroyWindow(w); });  // hang guard
  platform::run_gui_loop();
  // Done before the checks, so the tests that follow start without a runtime whatever the outcome
  // here.
  unregister_runtimes();

  const std::string log = standin_log();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(loaded, 3) << log;
  // The runtime's entry as the loader calls it, with the profile in the program's data folder and
  // the window's colour against the white flash.
  EXPECT_NE(log.find("environment checked 1 type 0 options none profile "), std::string::npos) << log;
  // The opaque alpha FF is put before the six digits of the background asked for.
  EXPECT_NE(log.find("\\Vireon\\WebView2 colour FF0B0D10\n"), std::string::npos) << log;
  EXPECT_NE(log.find("controller parent class VireonWebWindow"), std::string::npos) << log;
  EXPECT_NE(log.find("background FF0B0D10"), std::string::npos) << log;
  EXPECT_NE(log.find("setting host_objects 0"), std::string::npos) << log;
  // The length of "window.started = 1;" from the options.
  EXPECT_NE(log.find("document script 19 chars"), std::string::npos) << log;
  EXPECT_NE(log.find("navigate http://127.0.0.1:9/"), std::string::npos) << log;
  // Comes from the WM_ACTIVATE sent at the first load: the window passes its focus on to the view.
  EXPECT_NE(log.find("move_focus 0"), std::string::npos) << log;
  // A failed renderer reloads; a failed browser process gives a new environment and view.
  EXPECT_EQ(count_of(log, "reload\n"), 1U) << log;
  EXPECT_EQ(count_of(log, "environment checked"), 2U) << log;
  // One for the first view and one for the view made after the browser process failed. The
  // renderer's failure adds none, because it is answered with a reload.
  EXPECT_EQ(count_of(log, "navigate http://127.0.0.1:9/"), 2U) << log;
  EXPECT_GE(count_of(log, "close\n"), 1U) << log;
  EXPECT_TRUE(window.destroyed());
}

TEST(WinWebWindow, AMoveToAMonitorOfAnotherScaleTakesTheSuggestedRectangle) {
  ASSERT_TRUE(platform::init_gui());
  unregister_runtimes();
  platform::WebWindowOptions options;
  options.title = "Vireon dpi test";
  options.url = "http://127.0.0.1:9/";
  options.width = 800;
  options.height = 600;
  platform::WebWindow window(options);
  HWND hwnd = reinterpret_cast<HWND>(window.handle());
  RECT suggested{40, 30, 40 + 1200, 30 + 900};  // 800 x 600 at 150 %
  // Both halves of wParam carry the new DPI, 144 / 96 = 1.5, and lParam points to the suggested
  // rectangle. The message is handled before SendMessageW returns, so the window can be measured
  // straight away.
  SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  RECT now{};
  GetWindowRect(hwnd, &now);
  EXPECT_EQ(now.left, suggested.left);
  EXPECT_EQ(now.top, suggested.top);
  EXPECT_EQ(now.right - now.left, 1200);
  EXPECT_EQ(now.bottom - now.top, 900);
  // No runtime is registered, so the view's failure arrives from the loop, and destroying the
  // window there ends the test.
  window.on_view_failed = [&](platform::ViewProblem, const std::string&) { window.destroy(); };
  SetTimer(hwnd, 1, 20000, [](HWND w, UINT, UINT_PTR, DWORD) { DestroyWindow(w); });  // hang guard
  platform::run_gui_loop();
}

TEST(WinWebWindow, WithoutTheLoaderTheWindowSaysWhyFromItsLoopAndStaysAFrame) {
  ASSERT_TRUE(platform::init_gui());
  unregister_runtimes();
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
  std::optional<platform::ViewProblem> problem;
  int failures = 0;
  int shown = 0;
  // Starts as true so that the check below fails if the failure handler never ran.
  bool closed_on_request = true;
  window.on_shown = [&] { ++shown; };
  // Returning false refuses the close: the window is hidden and lives on.
  window.on_closing = [&] {
    window.hide();
    return false;
  };
  window.on_view_failed = [&](platform::ViewProblem what, const std::string& why) {
    reason = why;
    problem = what;
    ++failures;
    window.show();
    // Handled synchronously, so on_closing has already run when the next line looks at the window.
    // The flag ends up false only if the window still exists and is hidden.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    closed_on_request = IsWindow(hwnd) == FALSE || IsWindowVisible(hwnd) != FALSE;
    // A second showing, which must not call on_shown again.
    window.show();
    window.destroy();  // ends the loop
  };
  SetTimer(hwnd, 1, 20000, [](HWND w, UINT, UINT_PTR, DWORD) { DestroyWindow(w); });  // hang guard
  platform::run_gui_loop();

  EXPECT_EQ(failures, 1);
  // No loader beside the program and no runtime registered: the runtime is what is missing.
  EXPECT_EQ(problem, std::optional<platform::ViewProblem>(platform::ViewProblem::engine_missing));
  EXPECT_NE(reason.find("未找到已安装的 Microsoft Edge WebView2 运行时"), std::string::npos) << reason;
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
  // Sizes are asked for at 96 DPI and scaled to the screen: 1280 becomes 1600 at 120 DPI. The
  // checks use MulDiv so that they hold at any scale, rounding included.
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  RECT r{};
  GetWindowRect(hwnd, &r);
  EXPECT_EQ(r.right - r.left, MulDiv(1280, dpi, 96));
  EXPECT_EQ(r.bottom - r.top, MulDiv(860, dpi, 96));
  MINMAXINFO info{};
  // Asks the window for its limits as the system does before a resize; the minimum size must be
  // scaled in the same way.
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ(info.ptMinTrackSize.x, MulDiv(1000, dpi, 96));
  EXPECT_EQ(info.ptMinTrackSize.y, MulDiv(660, dpi, 96));

  LOGBRUSH brush{};
  // The class brush paints the window before any page is drawn. Its colour is a COLORREF, which
  // keeps red in the low byte, hence the RGB macro in the comparison.
  GetObjectW(reinterpret_cast<HBRUSH>(GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND)), sizeof(brush), &brush);
  EXPECT_EQ(brush.lbColor, RGB(0x0B, 0x0D, 0x10));
  EXPECT_NE(SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0), 0);
  window.destroy();
  // The window is already destroyed, so the loop has to return by itself; there is no timer here
  // to end it.
  platform::run_gui_loop();
}

TEST(WinJsonMessage, ReadsTheMembersTheBridgeSends) {
  // Here text is empty unless the member is a string, and truthy is empty only if the member is
  // missing or the message is not an object.
  struct Case {
    const char* json;
    bool object;
    const char* member;
    std::optional<std::string> text;
    std::optional<bool> truthy;
  };
  // Truth follows JavaScript: 0, null and false are false, while "no" and an object are true. A
  // surrogate pair becomes one four-byte UTF-8 character, a lone one the replacement character,
  // and the last of two equal names wins. A trailing comma, a leading zero or text after the end
  // makes the whole message no object.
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
    EXPECT_EQ(m.string_property(c.member), c.text) << c.json;
    EXPECT_EQ(m.truthy_property(c.member), c.truthy) << c.json;
  }
}

TEST(WinUri, SchemeAndHostOfAbsoluteUris) {
  struct Case {
    const char* uri;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  // The scheme and host keep their case, while user info, port and the brackets of an IPv6 address
  // are dropped. A scheme without an authority gives an empty host. A relative path, a scheme
  // starting with a digit, a bad port, a bad escape or a space gives no result.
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
    // An ASSERT, because the comparisons below read both optionals and need them to be present
    // together.
    ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.uri;
    if (parts) {
      EXPECT_EQ(parts->scheme, c.parts->first) << c.uri;
      EXPECT_EQ(parts->host, c.parts->second) << c.uri;
    }
  }
}

// Writes the low byte first: L"U" becomes the bytes 55 00. Windows has 16-bit wide characters, so
// two bytes hold each one.
std::string utf16le(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>((c >> 8) & 0xFF);
  }
  return out;
}

TEST(WinWsl, TheRunningListIsReadFromItsUtf16Lines) {
  struct Case {
    std::wstring printed;
    std::vector<std::string> names;
  };
  // The byte order mark is not part of the first name, blank lines give no entry, both kinds of
  // line ending are accepted, and a space inside a name stays.
  const Case cases[] = {
      {L"\xFEFFUbuntu\r\nDebian\r\n", {"Ubuntu", "Debian"}},
      {L"Ubuntu-22.04\n\r\n\n\u6d4b\u8bd5 Linux\r\n", {"Ubuntu-22.04", "\xe6\xb5\x8b\xe8\xaf\x95 Linux"}},
      {L"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::win32_impl::parse_wsl_list(utf16le(c.printed)), c.names);
  // An odd byte at the end is dropped.
  EXPECT_EQ(platform::win32_impl::parse_wsl_list(std::string_view("U\0b", 3)), std::vector<std::string>{"U"});
}

TEST(WinWsl, RegisteredDistributionsAreListedAndAStoppedOneIsNotEntered) {
  const std::wstring key =
      std::wstring(platform::win32_impl::LXSS_KEY) + L"\\{00000000-1111-2222-3333-444444444444}";
  const std::wstring removing =
      std::wstring(platform::win32_impl::LXSS_KEY) + L"\\{00000000-1111-2222-3333-555555555555}";
  // The ASSERT returns from the lambda only. The byte count of the name includes its terminator.
  const auto add = [](const std::wstring& k, const wchar_t* name, DWORD state) {
    HKEY h = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, k.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr),
        ERROR_SUCCESS);
    RegSetValueExW(h, L"DistributionName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                   static_cast<DWORD>((std::wcslen(name) + 1) * sizeof(wchar_t)));
    RegSetValueExW(h, L"State", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&state), sizeof(state));
    RegCloseKey(h);
  };
  add(key, L"Ubuntu-\u6d4b\u8bd5", 1);
  // State 4 in place of 1: this entry is registered but must not appear in the list.
  add(removing, L"Half-removed", 4);
  const auto list = platform::wsl_distributions();
  // The keys go before the ASSERT below, so a failing test leaves none behind. The parent key is
  // deleted last and only if it is empty, because RegDeleteKeyW refuses a key with subkeys; other
  // registered distributions therefore stay.
  RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, removing.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, platform::win32_impl::LXSS_KEY);
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].name, "Ubuntu-\xe6\xb5\x8b\xe8\xaf\x95");
  // Without wsl.exe (wine) nothing runs: the distribution is listed, its folders are not read.
  EXPECT_FALSE(list[0].running);
  EXPECT_TRUE(list[0].homes.empty());
}

}  // namespace
}  // namespace vireon
