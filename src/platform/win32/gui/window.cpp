// Window search, activation and the title-bar attributes through user32 and dwmapi. dwmapi is
// loaded on first use, so a system without it only loses the title-bar colours.
#include "platform/win32/gui/native.hpp"

#include <dwmapi.h>

#include <mutex>

namespace vireon::platform {
namespace {

using SetAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);

std::mutex CALLS_MU;
std::vector<AttributeCall> CALLS;

SetAttributeFn dwm_set_attribute() {
  static const SetAttributeFn fn = [] {
    HMODULE dwm = LoadLibraryW(L"dwmapi.dll");
    if (dwm == nullptr) return SetAttributeFn{};
    return reinterpret_cast<SetAttributeFn>(
        reinterpret_cast<void*>(GetProcAddress(dwm, "DwmSetWindowAttribute")));
  }();
  return fn;
}

HWND hwnd_of(WindowHandle window) {
  return reinterpret_cast<HWND>(window);
}

}  // namespace

void init_window_support() {}

std::optional<WindowHandle> find_window(std::string_view title) {
  const std::wstring wide = win32_native::widen(title);
  // By class and title: an Explorer window on the program's folder bears the same title.
  HWND found = FindWindowW(win32_native::WEB_WINDOW_CLASS, wide.c_str());
  if (found == nullptr) return std::nullopt;
  return reinterpret_cast<WindowHandle>(found);
}

bool is_iconic(WindowHandle window) {
  return IsIconic(hwnd_of(window)) != FALSE;
}

bool is_visible(WindowHandle window) {
  return IsWindowVisible(hwnd_of(window)) != FALSE;
}

bool show_window(WindowHandle window, int command) {
  if (IsWindow(hwnd_of(window)) == FALSE) return false;
  // The result says whether the window was visible before, not whether the call worked.
  ShowWindow(hwnd_of(window), command);
  return true;
}

void force_foreground(WindowHandle window) {
  HWND target = hwnd_of(window);
  HWND foreground = GetForegroundWindow();
  const DWORD foreground_thread = foreground != nullptr ? GetWindowThreadProcessId(foreground, nullptr) : 0;
  const DWORD own_thread = GetCurrentThreadId();
  bool attached = false;
  // The system lets a thread that shares the foreground thread's input take the foreground.
  if (foreground_thread != 0 && foreground_thread != own_thread)
    attached = AttachThreadInput(foreground_thread, own_thread, TRUE) != FALSE;
  BringWindowToTop(target);
  SetForegroundWindow(target);
  if (attached) AttachThreadInput(foreground_thread, own_thread, FALSE);
}

bool set_window_attribute(WindowHandle window, std::uint32_t attribute, std::uint32_t value) {
  {
    std::lock_guard lock(CALLS_MU);
    CALLS.push_back({window, attribute, value});
  }
  const SetAttributeFn fn = dwm_set_attribute();
  if (fn == nullptr) return false;
  const DWORD data = value;
  return SUCCEEDED(fn(hwnd_of(window), attribute, &data, sizeof(data)));
}

std::vector<AttributeCall> attribute_calls() {
  std::lock_guard lock(CALLS_MU);
  return CALLS;
}

void clear_attribute_calls() {
  std::lock_guard lock(CALLS_MU);
  CALLS.clear();
}

}  // namespace vireon::platform
