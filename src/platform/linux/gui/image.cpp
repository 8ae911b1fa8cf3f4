// Image decoding and PNG encoding through gdk-pixbuf.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <stdexcept>

#include "platform/image.hpp"

namespace vireon::platform {
namespace {

// Copies the pixels into tightly packed RGBA, with alpha 255 where the source has none. Throws
// unless samples are 8 bits wide and there are at least three channels.
RgbaImage from_pixbuf(GdkPixbuf* pixbuf) {
  RgbaImage img;
  img.width = gdk_pixbuf_get_width(pixbuf);
  img.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3)
    throw std::runtime_error("unsupported icon pixel format");
  const guint8* src = gdk_pixbuf_read_pixels(pixbuf);
  img.pixels.resize(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4);
  for (int y = 0; y < img.height; ++y) {
    // Source rows may end in padding, so they are found by stride and not by width: five RGB
    // pixels fill 15 bytes, yet the stride can be 16.
    const guint8* row = src + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < img.width; ++x) {
      // The target has no padding: at width 5, the pixel x = 2, y = 1 starts at (5 + 2) * 4 = 28.
      std::uint8_t* d =
          &img.pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width) + x) * 4];
      const guint8* s = row + static_cast<std::ptrdiff_t>(x) * channels;
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = alpha ? s[3] : 255;
    }
  }
  return img;
}

}  // namespace

RgbaImage decode_image(std::string_view bytes, ImageFormat format) {
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(format == ImageFormat::png ? "png" : "ico", &err);
  if (loader == nullptr) {
    std::string msg = err != nullptr ? err->message : "no image reader";
    if (err != nullptr) g_error_free(err);
    throw std::runtime_error("icon image reader unavailable: " + msg);
  }
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err) != 0;
  // A loader must be closed even after a failed write. It then gets no error slot, because GLib
  // does not allow a set error to be overwritten.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &err : nullptr) != 0;
  // The pixbuf belongs to the loader, so the loader is released only after the pixels are copied,
  // also when the copy throws.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!written || !closed || pixbuf == nullptr) {
    std::string msg = err != nullptr ? err->message : "undecodable image";
    if (err != nullptr) g_error_free(err);
    g_object_unref(loader);
    throw std::runtime_error("icon image cannot be decoded: " + msg);
  }
  RgbaImage img;
  try {
    img = from_pixbuf(pixbuf);
  } catch (...) {
    g_object_unref(loader);
    throw;
  }
  g_object_unref(loader);
  return img;
}

// The pixels must hold width * height * 4 bytes, since the row length passed on is width * 4.
std::string encode_png(const RgbaImage& img) {
  GBytes* bytes = g_bytes_new(img.pixels.data(), img.pixels.size());
  GdkPixbuf* pb =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height, img.width * 4);
  // The pixbuf keeps its own reference to the bytes.
  g_bytes_unref(bytes);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* err = nullptr;
  const bool ok = gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "png", &err, nullptr) != 0;
  g_object_unref(pb);
  if (!ok) {
    std::string msg = err != nullptr ? err->message : "encoding failed";
    if (err != nullptr) g_error_free(err);
    throw std::runtime_error("tray image: " + msg);
  }
  // The size is passed on because PNG data contains zero bytes.
  std::string png(buffer, size);
  g_free(buffer);
  return png;
}

}  // namespace vireon::platform
