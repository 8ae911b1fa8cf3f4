// The shell's desktop side on Windows, under wine with an X server: the title-bar calls on the
// window found by its title, and closing to the tray.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "main/bridge.hpp"
#include "main/desktop.hpp"
#include "main/tray.hpp"
#include "main/window.hpp"
#include "platform/gui.hpp"
#include "platform/window.hpp"

namespace vireon {
namespace {

using platform::AttributeCall;
using platform::WindowHandle;

HWND plain_window(const wchar_t* cls, const wchar_t* title) {
  WNDCLASSW c{};
  c.lpfnWndProc = DefWindowProcW;
  c.hInstance = GetModuleHandleW(nullptr);
  c.lpszClassName = cls;
  RegisterClassW(&c);  // fails harmlessly when registered before
  HWND w = CreateWindowExW(0, cls, title, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  ShowWindow(w, SW_SHOWNOACTIVATE);
  return w;
}

TEST(WinShell, TheFourAttributesGoInOrderToTheWindowFoundByItsClassAndTitle) {
  ASSERT_TRUE(platform::init_gui());
  HWND window = plain_window(L"VireonWebWindow", L"Vireon");
  ASSERT_NE(window, nullptr);
  // Above it, an Explorer window on the program's folder, of the same title.
  HWND explorer = plain_window(L"CabinetWClass", L"Vireon");
  ASSERT_NE(explorer, nullptr);
  ASSERT_EQ(FindWindowW(nullptr, L"Vireon"), explorer);
  const auto h = reinterpret_cast<WindowHandle>(window);

  platform::clear_attribute_calls();
  shell::fuse_titlebar(shell::WindowSearch{3, 50});
  EXPECT_EQ(platform::attribute_calls(),
            (std::vector<AttributeCall>{
                {h, 20, 1}, {h, 35, 0x00121111}, {h, 36, 0x00777778}, {h, 34, 0xFFFFFFFE}}));
  platform::clear_attribute_calls();
  shell::Api().set_titlebar(false);
  EXPECT_EQ(platform::attribute_calls(),
            (std::vector<AttributeCall>{
                {h, 20, 0}, {h, 35, 0x00FAFAFB}, {h, 36, 0x006E6E76}, {h, 34, 0xFFFFFFFE}}));
  DestroyWindow(window);
  DestroyWindow(explorer);
  // The program's window class is the program's own again for the tests that follow.
  UnregisterClassW(L"VireonWebWindow", GetModuleHandleW(nullptr));
  UnregisterClassW(L"CabinetWClass", GetModuleHandleW(nullptr));

  // Without the window nothing is set.
  platform::clear_attribute_calls();
  shell::fuse_titlebar(shell::WindowSearch{2, 10});
  shell::Api().set_titlebar(true);
  EXPECT_TRUE(platform::attribute_calls().empty());
}

TEST(WinShell, ClosingTheWindowHidesItAndKeepsItAlive) {
  ASSERT_TRUE(platform::init_gui());
  shell::WindowOptions options;
  options.title = "Vireon close test";
  options.url = "http://127.0.0.1:9/";
  static const shell::Api api;
  shell::Window window(options, api);
  HWND hwnd = reinterpret_cast<HWND>(window.handle());
  window.on_closing = [&] { return shell::on_closing(window); };
  bool hidden = false;
  window.on_view_failed = [&](platform::ViewProblem, const std::string&) {
    window.show();
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    hidden = IsWindow(hwnd) != FALSE && IsWindowVisible(hwnd) == FALSE;
    window.destroy();
  };
  SetTimer(hwnd, 1, 20000, [](HWND w, UINT, UINT_PTR, DWORD) { DestroyWindow(w); });  // hang guard
  platform::run_gui_loop();
  EXPECT_TRUE(hidden);
}

TEST(WinShell, TheNoticeSaysWhatToDoAboutEachMissingPiece) {
  using P = platform::ViewProblem;
  struct Case {
    P problem;
    const char* advice;
  };
  const Case cases[] = {
      {P::engine_missing, "请安装 Microsoft Edge WebView2 运行时"},
      {P::engine_broken, "修复或重新安装"},
      {P::engine_failed, "未能启动"},
      {P::view_failed, "面板视图未能创建"},
  };
  for (const Case& c : cases) {
    const std::string text = shell::view_failed_text(c.problem, "原因", "http://127.0.0.1:8420/");
    EXPECT_NE(text.find(c.advice), std::string::npos) << text;
    EXPECT_NE(text.find("原因"), std::string::npos) << text;
    EXPECT_NE(text.find("http://127.0.0.1:8420/"), std::string::npos) << text;
  }
  // Only a missing runtime asks for an install.
  EXPECT_EQ(shell::view_failed_text(P::engine_failed, "x", "y").find("请安装"), std::string::npos);
}

}  // namespace
}  // namespace vireon
