// Icons from RGBA pixels: a 32-bit top-down DIB section (premultiplication is not wanted: icons take
// straight alpha) and an all-zero mask, joined by CreateIconIndirect.
#include "platform/win32/gui/icon.hpp"

#include <cstring>

namespace vireon::platform::win32_native {

// Copies the pixels, reordered, into a bitmap the system allocates and pairs it with a one-bit
// mask to form the icon. Empty sizes, or a byte count that does not match them, give nullptr
// before anything is allocated. Both bitmaps are deleted on the way out, so the caller owns just
// the icon.
HICON icon_from_rgba(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() !=
          static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  // Read as a little-endian DWORD, these masks put blue in byte 0, green in 1, red in 2 and alpha
  // in 3, the order the copy loop writes.
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour =
      CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (colour == nullptr || bits == nullptr) {
    if (colour != nullptr) DeleteObject(colour);
    return nullptr;
  }
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    out[i] = image.pixels[i + 2];  // blue
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i];  // red
    out[i + 3] = image.pixels[i + 3];
  }
  HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  // CreateIconIndirect copies both bitmaps, so they can go whether or not it succeeded.
  DeleteObject(colour);
  if (mask != nullptr) DeleteObject(mask);
  return icon;
}

}  // namespace vireon::platform::win32_native
