#pragma once
// Images as plain pixels, and the system's image reader and PNG writer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vireon::platform {

// Straight (not premultiplied) RGBA, rows top to bottom, 4 bytes a pixel.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

enum class ImageFormat { png, ico };

// Decodes a whole PNG or .ico file (of an .ico, the image the reader picks). Fails
// (std::runtime_error) when the reader is unavailable or the data cannot be decoded.
RgbaImage decode_image(std::string_view bytes, ImageFormat format);

// The image as PNG file bytes; fails (std::runtime_error) when it cannot be encoded.
std::string encode_png(const RgbaImage& image);

}  // namespace vireon::platform
