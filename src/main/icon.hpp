#pragma once
// The program's icon: the directory of a multi-size .ico file, decoding one of its images, and a
// Lanczos resampler for the sizes the icon file does not carry.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/image.hpp"

namespace vireon::shell {

// One image of an .ico file as its directory describes it (256 for a stored 0).
struct IcoEntry {
  int width = 0;
  int height = 0;
  int bit_count = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

// Straight (not premultiplied) RGBA, rows top to bottom, 4 bytes a pixel.
using RgbaImage = platform::RgbaImage;

// The directory of an .ico file. Fails (std::runtime_error) on a file that is not an icon, an
// empty directory, or an entry whose data lies outside the file.
std::vector<IcoEntry> read_ico_directory(std::string_view bytes);

// The entry with the most pixels, ties broken by colour depth, then by directory order.
const IcoEntry& largest_entry(const std::vector<IcoEntry>& entries);

// Decodes one entry (PNG or device-independent bitmap data); fails on data the image reader
// cannot decode.
RgbaImage decode_ico_entry(std::string_view bytes, const IcoEntry& entry);

// Resamples to `width` × `height` with a Lanczos filter (three lobes), on premultiplied colour so
// that transparent pixels do not bleed dark fringes. Same size returns a copy.
RgbaImage resample_lanczos(const RgbaImage& image, int width, int height);

// The tray image for a budget level: level 0 unchanged; 80 with an amber dot and 100 with a red
// one in the lower right corner (a third of the width, ringed in white so it shows on dark and
// light panels alike).
RgbaImage budget_icon(const RgbaImage& image, int level);

// The largest image of the icon file at `path`, resampled to `size` × `size` unless it has that
// size already. Fails when the file is missing or unreadable.
RgbaImage load_icon(const std::filesystem::path& path, int size);

}  // namespace vireon::shell
