// The toolkit's start on Windows (per-monitor sizes, COM for the web view) and the message loop.
#include "platform/gui.hpp"
#include "platform/win32/gui/native.hpp"

#include <objbase.h>

namespace vireon::platform {

bool init_gui() {
  init_window_support();
  // Sizes are given in pixels at 96 DPI and scaled by the window's DPI; without this the system
  // stretches the whole window as a bitmap on high-DPI screens.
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
