// The toolkit's start on Windows (per-monitor sizes, COM for the web view) and the message loop.
#include "platform/gui.hpp"
#include "platform/win32/gui/native.hpp"

#include <objbase.h>

namespace vireon::platform {

bool init_gui() {
  init_window_support();
  // Sizes are given in pixels at 96 DPI and scaled by each window's DPI, per monitor (the manifest
  // asks for the same; a second call fails harmlessly). Without it the system stretches the window
  // as a bitmap on high-DPI screens or on a second monitor of another scale. Systems before
  // Windows 10 1703 know only the system DPI.
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  const auto set_context = reinterpret_cast<SetContextFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  const auto PER_MONITOR_AWARE_V2 = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));
  if (set_context == nullptr ||
      (set_context(PER_MONITOR_AWARE_V2) == FALSE && GetLastError() != ERROR_ACCESS_DENIED))
    SetProcessDPIAware();
  // The web view's controller lives in a single-threaded apartment on this thread.
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  return SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE;
}

void run_gui_loop() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace vireon::platform
