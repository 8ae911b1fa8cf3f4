/*
 * Turns a multi-size icon file into a square RGBA image of a wanted size, and can paint a budget
 * dot on such an image. load_icon runs the whole path: the directory is read and checked, the
 * largest entry is decoded, and the result is resampled in two passes, first across and then down.
 * Entry offsets are checked once, while the directory is read, and decoding relies on that. The
 * functions share no state, and failures leave as exceptions.
 */
#include "main/icon.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>

#include "core/files.hpp"

namespace vireon::shell {
namespace {

constexpr std::size_t ICO_HEADER = 6;
constexpr std::size_t ICO_ENTRY = 16;
constexpr int ICO_TYPE_ICON = 1;
constexpr double LANCZOS_LOBES = 3.0;
// Upper bound of 16384 for a requested width or height, which keeps the buffer sizes within
// reason.
constexpr int MAX_DIMENSION = 1 << 14;

// Reads a little-endian value: bytes 20 01 (hex) give 0x0120, or 288. The casts through uint8_t
// stop a byte of 0x80 or more from being sign-extended. There is no bounds check, so the caller
// must know that `at + 1` is inside the data.
std::uint32_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1]))
                                                << 8;
}
// The shift binds tighter than the `|`, so only the second half moves up by 16 bits.
std::uint32_t u32(std::string_view b, std::size_t at) {
  return u16(b, at) | u16(b, at + 2) << 16;
}

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

bool is_png(std::string_view data) {
  return data.size() >= 8 && data.substr(0, 8) == "\x89PNG\r\n\x1a\n";
}

// A one-image icon file around the entry's bitmap data, which the image reader decodes as it is.
std::string single_entry_ico(std::string_view data, const IcoEntry& e) {
  std::string out;
  put16(out, 0);
  put16(out, ICO_TYPE_ICON);
  put16(out, 1);
  // One byte cannot hold 256, so that size is stored as 0, the reverse of what read_ico_directory
  // does.
  out.push_back(static_cast<char>(e.width >= 256 ? 0 : e.width));
  out.push_back(static_cast<char>(e.height >= 256 ? 0 : e.height));
  out.push_back(0);  // palette size
  out.push_back(0);  // reserved
  put16(out, 1);     // planes
  put16(out, static_cast<std::uint32_t>(e.bit_count));
  put32(out, static_cast<std::uint32_t>(data.size()));
  // The image data starts right behind the header and the single entry, at 6 + 16 = 22.
  put32(out, static_cast<std::uint32_t>(ICO_HEADER + ICO_ENTRY));
  out.append(data);
  return out;
}

// The kernel is 1 at the centre and 0 from three lobes outward; the early return near 0 avoids
// dividing 0 by 0. At 0.5 it gives about 0.61, at 1.5 about -0.14. Those negative weights can push
// results past the 0 to 255 range, hence the clamping in to_byte.
double lanczos(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= LANCZOS_LOBES) return 0.0;
  const double px = std::numbers::pi * x;
  return LANCZOS_LOBES * std::sin(px) * std::sin(px / LANCZOS_LOBES) / (px * px);
}

// Weights of one output position: the first source index and the normalised weights after it.
struct Taps {
  int first = 0;
  std::vector<double> weights;
};

// Works out, for each output position along one axis, which source pixels count and how much.
// Shrinking 64 to 32 gives scale 2 and support 6: output 10 is centred on source 20.5 and takes
// pixels 15 to 26. Output 0 is centred on 0.5 and, cut off at the border, takes 0 to 6.
std::vector<Taps> make_taps(int src, int dst) {
  const double scale = static_cast<double>(src) / dst;
  const double stretch = std::max(1.0, scale);  // widen the kernel when shrinking
  const double support = LANCZOS_LOBES * stretch;
  std::vector<Taps> taps(static_cast<std::size_t>(dst));
  for (int i = 0; i < dst; ++i) {
    // The half-pixel shifts line up pixel centres instead of left edges; without them the image
    // would move sideways when scaled.
    const double center = (i + 0.5) * scale - 0.5;
    // Both bounds leave out points exactly `support` away, where the kernel is 0, and stay inside
    // the source.
    const int lo = std::max(0, static_cast<int>(std::floor(center - support)) + 1);
    const int hi = std::min(src - 1, static_cast<int>(std::ceil(center + support)) - 1);
    Taps& t = taps[static_cast<std::size_t>(i)];
    t.first = lo;
    double sum = 0;
    for (int s = lo; s <= hi; ++s) {
      const double w = lanczos((s - center) / stretch);
      t.weights.push_back(w);
      sum += w;
    }
    if (t.weights.empty()) {  // cannot happen for positive sizes; keep nearest as a guard
      t.first = std::clamp(static_cast<int>(std::lround(center)), 0, src - 1);
      t.weights.push_back(1.0);
      sum = 1.0;
    }
    // Makes the weights add up to 1, so a flat area keeps its value even at the borders, where
    // part of the kernel is cut off.
    for (double& w : t.weights) w /= sum;
  }
  return taps;
}

std::uint8_t to_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

std::vector<IcoEntry> read_ico_directory(std::string_view bytes) {
  if (bytes.size() < ICO_HEADER || u16(bytes, 0) != 0 || u16(bytes, 2) != ICO_TYPE_ICON) {
    throw std::runtime_error("not an icon file");
  }
  const std::size_t count = u16(bytes, 4);
  if (count == 0) throw std::runtime_error("icon file holds no images");
  // Checked before the loop, because the reads of each entry below have no bounds check of their
  // own.
  if (bytes.size() < ICO_HEADER + count * ICO_ENTRY) throw std::runtime_error("icon directory is cut short");
  std::vector<IcoEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = ICO_HEADER + i * ICO_ENTRY;
    IcoEntry e;
    e.width = static_cast<std::uint8_t>(bytes[at]) == 0 ? 256 : static_cast<std::uint8_t>(bytes[at]);
    e.height = static_cast<std::uint8_t>(bytes[at + 1]) == 0 ? 256 : static_cast<std::uint8_t>(bytes[at + 1]);
    e.bit_count = static_cast<int>(u16(bytes, at + 6));
    e.size = u32(bytes, at + 8);
    e.offset = u32(bytes, at + 12);
    // Compares by subtraction because offset + size could wrap in 32 bits: 0xFFFFFFF0 + 0x20 would
    // come out as 0x10 and pass. The offset test comes first so that the subtraction cannot go
    // below zero.
    if (e.size == 0 || e.offset > bytes.size() || e.size > bytes.size() - e.offset) {
      throw std::runtime_error("icon image " + std::to_string(i) + " lies outside the file");
    }
    entries.push_back(e);
  }
  return entries;
}

// The result points into `entries`, which must outlive it. An entry replaces the best one only
// when strictly better, so the first of equals stays.
const IcoEntry& largest_entry(const std::vector<IcoEntry>& entries) {
  if (entries.empty()) throw std::runtime_error("icon file holds no images");
  const IcoEntry* best = &entries.front();
  for (const IcoEntry& e : entries) {
    const long area = static_cast<long>(e.width) * e.height;
    const long best_area = static_cast<long>(best->width) * best->height;
    if (area > best_area || (area == best_area && e.bit_count > best->bit_count)) best = &e;
  }
  return *best;
}

RgbaImage decode_ico_entry(std::string_view bytes, const IcoEntry& entry) {
  // Expects an entry that read_ico_directory accepted for these same bytes; substr would throw on
  // an offset past the end and silently shorten a size that is too long.
  const std::string_view data = bytes.substr(entry.offset, entry.size);
  if (is_png(data)) return platform::decode_image(data, platform::ImageFormat::png);
  return platform::decode_image(single_entry_ico(data, entry), platform::ImageFormat::ico);
}

RgbaImage resample_lanczos(const RgbaImage& image, int width, int height) {
  if (image.width <= 0 || image.height <= 0 || width <= 0 || height <= 0 || width > MAX_DIMENSION ||
      height > MAX_DIMENSION) {
    throw std::invalid_argument("image sizes must be positive");
  }
  if (image.width == width && image.height == height) return image;
  const std::size_t sw = static_cast<std::size_t>(image.width);
  const std::size_t sh = static_cast<std::size_t>(image.height);
  const std::size_t dw = static_cast<std::size_t>(width);
  const std::size_t dh = static_cast<std::size_t>(height);

  // Premultiplied working copy.
  std::vector<double> src(sw * sh * 4);
  for (std::size_t i = 0; i < sw * sh; ++i) {
    // A colour of 200 at alpha 51 becomes 200 × 0.2 = 40. Alpha itself stays on the 0 to 255
    // scale.
    const double a = image.pixels[i * 4 + 3] / 255.0;
    for (int c = 0; c < 3; ++c) src[i * 4 + c] = image.pixels[i * 4 + c] * a;
    src[i * 4 + 3] = image.pixels[i * 4 + 3];
  }

  const std::vector<Taps> across = make_taps(image.width, width);
  // Already the target width but still the source height. It holds unrounded doubles, so the
  // second pass does not build on rounding or clipping from the first.
  std::vector<double> mid(dw * sh * 4, 0.0);
  for (std::size_t y = 0; y < sh; ++y) {
    for (std::size_t x = 0; x < dw; ++x) {
      const Taps& t = across[x];
      double* d = &mid[(y * dw + x) * 4];
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const double* s = &src[(y * sw + static_cast<std::size_t>(t.first) + k) * 4];
        for (int c = 0; c < 4; ++c) d[c] += s[c] * t.weights[k];
      }
    }
  }

  const std::vector<Taps> down = make_taps(image.height, height);
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(dw * dh * 4);
  for (std::size_t y = 0; y < dh; ++y) {
    const Taps& t = down[y];
    for (std::size_t x = 0; x < dw; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const double* s = &mid[((static_cast<std::size_t>(t.first) + k) * dw + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += s[c] * t.weights[k];
      }
      std::uint8_t* d = &out.pixels[(y * dw + x) * 4];
      const double alpha = std::clamp(acc[3], 0.0, 255.0);
      d[3] = to_byte(alpha);
      // Undoes the premultiplying: 40 at alpha 51 is 200 again. Below 0.5 the alpha byte is 0 and
      // the division would blow up tiny values, so the colour is set to black.
      for (int c = 0; c < 3; ++c) d[c] = alpha < 0.5 ? 0 : to_byte(acc[c] / (alpha / 255.0));
    }
  }
  return out;
}

RgbaImage load_icon(const std::filesystem::path& path, int size) {
  const auto bytes = core::read_file(path);
  if (!bytes) throw std::runtime_error("cannot read " + path.string());
  const auto entries = read_ico_directory(*bytes);
  // The largest image is used even when the directory also lists one of exactly the wanted size.
  const RgbaImage img = decode_ico_entry(*bytes, largest_entry(entries));
  return resample_lanczos(img, size, size);
}

RgbaImage budget_icon(const RgbaImage& image, int level) {
  if (level <= 0 || image.width <= 0 || image.height <= 0) return image;
  struct Rgb {
    std::uint8_t r, g, b;
  };
  // Levels from 1 to 99 give amber, 100 and above red.
  const Rgb fill = level >= 100 ? Rgb{0xDC, 0x26, 0x26} : Rgb{0xF5, 0x9E, 0x0B};
  RgbaImage out = image;
  const int size = std::min(image.width, image.height);
  const double radius = size / 3.0;
  const double ring = std::max(1.0, size / 24.0);
  // Places the dot so that it just touches the right and bottom edges. For a 48 pixel image the
  // radius is 16, the ring 2 and the centre 31.5, so the dot reaches pixel 47 and turns white
  // beyond a distance of 14. At 16 pixels the ring would be 0.67 wide and is raised to 1.
  const double cx = image.width - radius - 0.5, cy = image.height - radius - 0.5;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const double d = std::hypot(x - cx, y - cy);
      if (d > radius) continue;
      std::uint8_t* p = &out.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
      const bool edge = d > radius - ring;
      p[0] = edge ? 0xFF : fill.r;
      p[1] = edge ? 0xFF : fill.g;
      p[2] = edge ? 0xFF : fill.b;
      p[3] = 0xFF;
    }
  }
  return out;
}

}  // namespace vireon::shell
