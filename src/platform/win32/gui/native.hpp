#pragma once
// Shared pieces of the Windows desktop facilities: the module handle, and the native
// objects behind the tray and the web window, for the Windows desktop tests that drive them directly.
// Nothing outside the platform and those tests includes this.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <string_view>

#include "platform/web_window.hpp"
#include "platform/win32/wide.hpp"
#include "platform/window.hpp"

namespace vireon::platform::win32_native {

using win32_impl::narrow;
using win32_impl::widen;

// The module handle of the program (the resources and window classes live there).
inline HINSTANCE instance() {
  return GetModuleHandleW(nullptr);
}

// The tray's menu and its message window; nullptr before `start_tray` succeeded or after
// `stop_tray`.
HMENU tray_menu();
HWND tray_window();
// Whether the tray's icon is in the notification area now; the tray adds it again on a timer while
// it is not.
bool tray_icon_shown();
// For tests: what the tray calls in place of Shell_NotifyIconW; nullptr for the system's own.
using NotifyIconFn = BOOL (*)(DWORD message, PNOTIFYICONDATAW data);
void set_notify_icon(NotifyIconFn fn);
// Window class of the tray's message window, by which another process finds it.
inline constexpr const wchar_t* TRAY_WINDOW_CLASS = L"VireonTrayWindow";
// The callback message the notification area sends the tray window (lParam: the mouse message).
inline constexpr UINT TRAY_CALLBACK = WM_APP + 1;

// Window class of the dashboard window.
inline constexpr const wchar_t* WEB_WINDOW_CLASS = L"VireonWebWindow";

// Whether the web view of `window` came up; false while it starts and when its loader or runtime
// is missing.
bool web_view_ready(const WebWindow& window);

}  // namespace vireon::platform::win32_native
