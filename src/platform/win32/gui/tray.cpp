// The notification-area icon through Shell_NotifyIconW, owned by a hidden window on the thread
// `vr-tray`, which runs the icon's message loop and the menu's actions. A click on the icon runs
// the default entry (drawn in bold); a right click opens the menu. When the notification area
// refuses the icon (the shell is still starting at logon, or busy), the icon is added again on a
// timer until it is there, and whenever the shell restarts (Explorer crashed).
#include "platform/tray.hpp"
#include "platform/notify.hpp"
#include "platform/process.hpp"
#include "platform/win32/gui/icon.hpp"
#include "platform/win32/gui/native.hpp"

#include <shellapi.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vireon::platform {
namespace {

constexpr UINT ICON_ID = 1;
constexpr UINT FIRST_COMMAND = 1;
// Posted to the tray window: the tooltip in TrayState changed and goes to the icon.
constexpr UINT MSG_TOOLTIP = WM_APP + 2;
// Posted to the tray window: a new image, or a balloon, waits in TrayState.
constexpr UINT MSG_ICON = WM_APP + 3;
constexpr UINT MSG_BALLOON = WM_APP + 4;
constexpr UINT_PTR RETRY_TIMER = 1;
constexpr UINT RETRY_MS = 2000;

struct TrayState {
  std::mutex mu;
  HWND window = nullptr;
  HMENU menu = nullptr;
  HICON icon = nullptr;
  std::wstring tooltip;
  std::wstring status;  // the menu's first, greyed line; none when empty
  bool has_status = false;
  std::vector<std::function<void()>> actions;  // by entry index
  std::size_t default_entry = 0;
  UINT taskbar_created = 0;
  bool shown = false;        // the icon is in the notification area
  HICON old_icon = nullptr;  // replaced by set_tray_image, destroyed once the icon shows the new one
  std::wstring balloon_title, balloon_text;
  bool balloon_urgent = false;
};
TrayState TRAY;

win32_native::NotifyIconFn NOTIFY = nullptr;  // a test's stand-in for Shell_NotifyIconW

BOOL notify(DWORD message, NOTIFYICONDATAW* data) {
  const win32_native::NotifyIconFn fn = NOTIFY;
  return fn != nullptr ? fn(message, data) : Shell_NotifyIconW(message, data);
}

NOTIFYICONDATAW icon_data(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = ICON_ID;
  return data;
}

bool add_icon(HWND window) {
  NOTIFYICONDATAW data = icon_data(window);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = win32_native::TRAY_CALLBACK;
  {
    // The tooltip may be replaced from another thread meanwhile.
    std::lock_guard lock(TRAY.mu);
    data.hIcon = TRAY.icon;
    wcsncpy(data.szTip, TRAY.tooltip.c_str(), sizeof(data.szTip) / sizeof(data.szTip[0]) - 1);
  }
  if (notify(NIM_ADD, &data) != FALSE) return true;
  // An add that timed out in a busy shell may still have put the icon there, and a second add of
  // the same icon fails: a modify that succeeds says it is there.
  return notify(NIM_MODIFY, &data) != FALSE;
}

// Adds the icon; on failure the timer tries again until it is there.
void try_add_icon(HWND window) {
  const bool added = add_icon(window);
  {
    std::lock_guard lock(TRAY.mu);
    TRAY.shown = added;
  }
  if (added) {
    KillTimer(window, RETRY_TIMER);
  } else {
    SetTimer(window, RETRY_TIMER, RETRY_MS, nullptr);
  }
}

void update_tooltip(HWND window) {
  NOTIFYICONDATAW data = icon_data(window);
  data.uFlags = NIF_TIP;
  std::wstring status;
  bool has_status = false;
  HMENU menu = nullptr;
  {
    std::lock_guard lock(TRAY.mu);
    wcsncpy(data.szTip, TRAY.tooltip.c_str(), sizeof(data.szTip) / sizeof(data.szTip[0]) - 1);
    status = TRAY.status;
    has_status = TRAY.has_status;
    menu = TRAY.menu;
  }
  notify(NIM_MODIFY, &data);
  if (has_status && menu != nullptr)
    ModifyMenuW(menu, 0, MF_BYPOSITION | MF_STRING | MF_GRAYED, 0, status.c_str());
}

void run_action(std::size_t index) {
  std::function<void()> action;
  {
    std::lock_guard lock(TRAY.mu);
    if (index < TRAY.actions.size()) action = TRAY.actions[index];
  }
  if (action) action();
}

void show_menu(HWND window) {
  POINT at{};
  GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only while its owner is the foreground window.
  SetForegroundWindow(window);
  const UINT command = static_cast<UINT>(TrackPopupMenu(
      TRAY.menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, window, nullptr));
  PostMessageW(window, WM_NULL, 0, 0);
  if (command >= FIRST_COMMAND) run_action(command - FIRST_COMMAND);
}

LRESULT CALLBACK tray_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == win32_native::TRAY_CALLBACK) {
    switch (LOWORD(lparam)) {
      case WM_LBUTTONUP:
      case NIN_SELECT:
      case NIN_KEYSELECT:
        run_action(TRAY.default_entry);
        return 0;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        show_menu(window);
        return 0;
      default:
        return 0;
    }
  }
  if (message == MSG_TOOLTIP) {
    update_tooltip(window);
    return 0;
  }
  if (message == MSG_ICON) {
    NOTIFYICONDATAW data = icon_data(window);
    data.uFlags = NIF_ICON;
    HICON old = nullptr;
    {
      std::lock_guard lock(TRAY.mu);
      data.hIcon = TRAY.icon;
      old = TRAY.old_icon;
      TRAY.old_icon = nullptr;
    }
    notify(NIM_MODIFY, &data);
    if (old != nullptr) DestroyIcon(old);
    return 0;
  }
  if (message == MSG_BALLOON) {
    // The balloon (a toast on Windows 10 and later) of the tray icon itself.
    NOTIFYICONDATAW data = icon_data(window);
    data.uFlags = NIF_INFO;
    {
      std::lock_guard lock(TRAY.mu);
      wcsncpy(data.szInfoTitle, TRAY.balloon_title.c_str(), sizeof(data.szInfoTitle) / sizeof(wchar_t) - 1);
      wcsncpy(data.szInfo, TRAY.balloon_text.c_str(), sizeof(data.szInfo) / sizeof(wchar_t) - 1);
      data.dwInfoFlags = TRAY.balloon_urgent ? NIIF_ERROR : NIIF_WARNING;
    }
    notify(NIM_MODIFY, &data);
    return 0;
  }
  if (message == WM_COMMAND && HIWORD(wparam) == 0 && LOWORD(wparam) >= FIRST_COMMAND) {
    run_action(LOWORD(wparam) - FIRST_COMMAND);
    return 0;
  }
  if (TRAY.taskbar_created != 0 && message == TRAY.taskbar_created) {
    try_add_icon(window);
    return 0;
  }
  if (message == WM_TIMER && wparam == RETRY_TIMER) {
    try_add_icon(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

HMENU build_menu(const TraySpec& setup) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) throw std::runtime_error("the tray menu could not be made");
  const UINT first = setup.status.empty() ? 0 : 2;  // the status line and its separator come first
  if (first != 0) {
    const std::wstring status = win32_native::widen(setup.status);
    AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, status.c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  }
  for (std::size_t i = 0; i < setup.entries.size(); ++i) {
    const TrayEntry& entry = setup.entries[i];
    if (entry.label.empty()) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      const std::wstring label = win32_native::widen(entry.label);
      AppendMenuW(menu, MF_STRING, FIRST_COMMAND + i, label.c_str());
    }
  }
  if (setup.default_entry < setup.entries.size())
    SetMenuDefaultItem(menu, first + static_cast<UINT>(setup.default_entry), TRUE);
  return menu;
}

// Body of `vr-tray`: the window, the icon, then the loop; `ready` carries the outcome of the set-up.
void tray_thread(std::promise<void>& ready) {
  set_thread_name("vr-tray");
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof(cls);
  cls.lpfnWndProc = tray_proc;
  cls.hInstance = win32_native::instance();
  cls.lpszClassName = win32_native::TRAY_WINDOW_CLASS;
  RegisterClassExW(&cls);  // fails harmlessly when registered before
  HWND window = CreateWindowExW(0, win32_native::TRAY_WINDOW_CLASS, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, win32_native::instance(), nullptr);
  if (window == nullptr) {
    ready.set_exception(std::make_exception_ptr(std::runtime_error("the tray window could not be made")));
    return;
  }
  {
    std::lock_guard lock(TRAY.mu);
    TRAY.window = window;
  }
  // The broadcast after a restart of the shell reaches this window also when the program runs
  // with other rights than the shell's.
  using AllowFn = BOOL(WINAPI*)(HWND, UINT, DWORD, void*);
  if (const auto allow = reinterpret_cast<AllowFn>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"user32.dll"), "ChangeWindowMessageFilterEx")));
      allow != nullptr && TRAY.taskbar_created != 0)
    allow(window, TRAY.taskbar_created, 1 /* MSGFLT_ALLOW */, nullptr);
  try_add_icon(window);
  ready.set_value();
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

void start_tray(const TraySpec& setup) {
  HICON icon = win32_native::icon_from_rgba(setup.image);
  if (icon == nullptr) throw std::runtime_error("the tray image cannot be made into an icon");
  HMENU menu = build_menu(setup);
  {
    std::lock_guard lock(TRAY.mu);
    TRAY.icon = icon;
    TRAY.menu = menu;
    TRAY.tooltip = win32_native::widen(setup.tooltip);
    TRAY.status = win32_native::widen(setup.status);
    TRAY.has_status = !setup.status.empty();
    TRAY.default_entry = setup.default_entry;
    TRAY.actions.clear();
    for (const TrayEntry& e : setup.entries) TRAY.actions.push_back(e.action);
    TRAY.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  }
  auto ready = std::make_shared<std::promise<void>>();
  std::future<void> done = ready->get_future();
  // The thread outlives this call and never keeps the process alive: the process ends by a hard exit.
  std::thread([ready] { tray_thread(*ready); }).detach();
  try {
    done.get();
  } catch (...) {
    std::lock_guard lock(TRAY.mu);
    DestroyMenu(TRAY.menu);
    DestroyIcon(TRAY.icon);
    TRAY.menu = nullptr;
    TRAY.icon = nullptr;
    throw;
  }
}

void stop_tray() {
  HWND window = nullptr;
  {
    std::lock_guard lock(TRAY.mu);
    window = TRAY.window;
    TRAY.window = nullptr;
  }
  if (window == nullptr) return;
  NOTIFYICONDATAW data = icon_data(window);
  notify(NIM_DELETE, &data);
  PostMessageW(window, WM_CLOSE, 0, 0);
}

void set_tray_texts(const std::string& tooltip, const std::string& status) {
  const std::wstring wide = win32_native::widen(tooltip);
  const std::wstring wide_status = win32_native::widen(status);
  HWND window = nullptr;
  {
    std::lock_guard lock(TRAY.mu);
    if (TRAY.window == nullptr) return;
    TRAY.tooltip = wide;
    TRAY.status = wide_status;
    window = TRAY.window;
  }
  // Several changes in a row may post several messages; each sends the latest text.
  PostMessageW(window, MSG_TOOLTIP, 0, 0);
}

void set_tray_image(const RgbaImage& image, const std::string&) {
  HICON icon = win32_native::icon_from_rgba(image);
  if (icon == nullptr) return;
  HWND window = nullptr;
  {
    std::lock_guard lock(TRAY.mu);
    if (TRAY.window == nullptr) {
      DestroyIcon(icon);
      return;
    }
    if (TRAY.old_icon != nullptr) DestroyIcon(TRAY.old_icon);  // never shown: a newer one came
    TRAY.old_icon = TRAY.icon;
    TRAY.icon = icon;
    window = TRAY.window;
  }
  PostMessageW(window, MSG_ICON, 0, 0);
}

bool show_notification(const Notification& note) {
  HWND window = nullptr;
  {
    std::lock_guard lock(TRAY.mu);
    if (TRAY.window == nullptr) return false;
    TRAY.balloon_title = win32_native::widen(note.title);
    TRAY.balloon_text = win32_native::widen(note.body);
    TRAY.balloon_urgent = note.urgent;
    window = TRAY.window;
  }
  return PostMessageW(window, MSG_BALLOON, 0, 0) != FALSE;
}

std::string tray_host_note() {
  return {};  // the notification area is part of every Windows shell
}

namespace win32_native {

HMENU tray_menu() {
  std::lock_guard lock(TRAY.mu);
  return TRAY.window != nullptr ? TRAY.menu : nullptr;
}

HWND tray_window() {
  std::lock_guard lock(TRAY.mu);
  return TRAY.window;
}

bool tray_icon_shown() {
  std::lock_guard lock(TRAY.mu);
  return TRAY.window != nullptr && TRAY.shown;
}

void set_notify_icon(NotifyIconFn fn) {
  NOTIFY = fn;
}

}  // namespace win32_native
}  // namespace vireon::platform
