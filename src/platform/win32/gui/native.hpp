#pragma once
// Shared pieces of the Windows desktop facilities: UTF-8 and UTF-16 conversion, and the native
// objects behind the tray and the web window, for the Windows desktop tests that drive them directly.
// Nothing outside the platform and those tests includes this.
// The platform's headers come first: windows.h defines SW_SHOW and SW_RESTORE as macros, which
// would replace the names that platform/window.hpp declares.
#include "platform/web_window.hpp"
#include "platform/window.hpp"

#include <windows.h>

#include <string>
#include <string_view>

namespace vireon::platform::win32_native {

// UTF-8 → UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
// UTF-16 → UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// The module handle of the program (the resources and window classes live there).
HINSTANCE instance();

// The tray's menu and its message window; nullptr before `start_tray` succeeded or after
// `stop_tray`.
HMENU tray_menu();
HWND tray_window();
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
