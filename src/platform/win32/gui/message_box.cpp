// The information dialog through MessageBoxW.
#include "platform/message_box.hpp"
#include "platform/win32/gui/native.hpp"

namespace vireon::platform {

// Shows a modal box with an OK button and no owner window; the call blocks until the user closes
// it.
void message_box(std::string_view text, std::string_view caption) {
  const std::wstring body = win32_native::widen(text);
  const std::wstring title = win32_native::widen(caption);
  MessageBoxW(nullptr, body.c_str(), title.c_str(), MB_OK | MB_ICONINFORMATION);
}

}  // namespace vireon::platform
