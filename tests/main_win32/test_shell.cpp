// The shell's desktop side on Windows, under wine with an X server: the title-bar calls on the
// window found by its title, and closing to the tray.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "main/bridge.hpp"
#include "main/tray.hpp"
#include "main/window.hpp"
#include "platform/gui.hpp"
#include "platform/window.hpp"

namespace vireon {
namespace {

using platform::AttributeCall;
using platform::WindowHandle;

// Checks that the shell finds its window by title and colours the title bar, and that a close
// request only hides it. The title-bar case makes a bare window of the system's STATIC class,
// which needs no registration, and compares the recorded attribute calls with the expected list.
// That record outlasts a single call, so it is cleared before each step. The closing case works
// inside the GUI loop, from the handler of the failed view.
HWND plain_window(const wchar_t* title) {
  return CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

TEST(WinShell, TheFourAttributesGoInOrderToTheWindowFoundByItsTitle) {
  ASSERT_TRUE(platform::init_gui());
  HWND window = plain_window(L"Vireon");
  ASSERT_NE(window, nullptr);
  const auto h = reinterpret_cast<WindowHandle>(window);

  platform::clear_attribute_calls();
  shell::fuse_titlebar(shell::WindowSearch{3, 50});
  // The whole list is compared, so an extra call, another order or another window handle fails as
  // well.
  EXPECT_EQ(platform::attribute_calls(),
            (std::vector<AttributeCall>{
                {h, 20, 1}, {h, 35, 0x00121111}, {h, 36, 0x00777778}, {h, 34, 0xFFFFFFFE}}));
  platform::clear_attribute_calls();
  shell::Api().set_titlebar(false);
  EXPECT_EQ(platform::attribute_calls(),
            (std::vector<AttributeCall>{
                {h, 20, 0}, {h, 35, 0x00FAFAFB}, {h, 36, 0x006E6E76}, {h, 34, 0xFFFFFFFE}}));
  // With the window gone, the searches below can find nothing under that title.
  DestroyWindow(window);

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
  // Static, so it outlives the window that is built with it.
  static const shell::Api api;
  shell::Window window(options, api);
  HWND hwnd = reinterpret_cast<HWND>(window.handle());
  window.on_closing = [&] { return shell::on_closing(window); };
  bool hidden = false;
  window.on_view_failed = [&](const std::string&) {
    // Shown first, since a window that was never visible would pass the hidden check without the
    // close doing anything.
    window.show();
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    hidden = IsWindow(hwnd) != FALSE && IsWindowVisible(hwnd) == FALSE;
    window.destroy();
  };
  SetTimer(hwnd, 1, 20000, [](HWND w, UINT, UINT_PTR, DWORD) { DestroyWindow(w); });  // hang guard
  platform::run_gui_loop();
  // Also fails when the loop was ended by the timer, because hidden is then still false.
  EXPECT_TRUE(hidden);
}

}  // namespace
}  // namespace vireon
