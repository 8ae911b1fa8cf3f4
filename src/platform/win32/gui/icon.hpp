#pragma once
// Icons made from plain RGBA pixels, for the window and the notification area.
#include "platform/image.hpp"
#include "platform/win32/gui/native.hpp"

namespace vireon::platform::win32_native {

// A colour icon with its alpha channel from `image`; nullptr when the system cannot make one. The
// caller destroys it with DestroyIcon.
HICON icon_from_rgba(const RgbaImage& image);

}  // namespace vireon::platform::win32_native
