#pragma once
// Tar archives and gzip streams written in this process (zlib), for tests that need release
// archives: the entries are given as they should appear, including ones no well-behaved archiver
// writes (names that climb out, links), so the reading side's refusals can be shown.
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vireon::testing {

struct TarEntry {
  std::string name;  // as stored: "./bin/tool", "dir/"
  char type = '0';   // '0' file, '5' folder, '2' symbolic link, ...
  std::string data;  // a file's content
  unsigned mode = 0644;
  std::string link;  // a link's target
};

inline TarEntry tar_file(std::string name, std::string data, unsigned mode = 0644) {
  return TarEntry{std::move(name), '0', std::move(data), mode, {}};
}
inline TarEntry tar_dir(std::string name, unsigned mode = 0755) {
  return TarEntry{std::move(name), '5', {}, mode, {}};
}
// An entry of another type without content: a link ('2', '1') to `link`, a device ('3'), ...
inline TarEntry tar_other(std::string name, char type, std::string link = {}) {
  return TarEntry{std::move(name), type, {}, 0777, std::move(link)};
}

// How names longer than the header's 100 bytes are stored: GNU's long-name entry ('L', what GNU
// tar writes by default) or a POSIX extended header ('x', pax).
enum class LongNames { gnu, pax };

namespace tar_detail {

constexpr std::size_t BLOCK = 512;

// width - 1 octal digits and a NUL, as GNU tar writes them.
inline void put_octal(char* field, std::size_t width, std::uint64_t value) {
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = '\0';
}

inline void put_text(char* field, std::size_t width, std::string_view text) {
  for (std::size_t i = 0; i < width && i < text.size(); ++i) field[i] = text[i];
}

inline void pad(std::string& out) {
  out.append((BLOCK - out.size() % BLOCK) % BLOCK, '\0');
}

inline void header(std::string& out, std::string_view name, char type, std::uint64_t size, unsigned mode,
                   std::string_view link) {
  char h[BLOCK] = {};
  put_text(h, 100, name);
  put_octal(h + 100, 8, mode);
  put_octal(h + 108, 8, 1000);
  put_octal(h + 116, 8, 1000);
  put_octal(h + 124, 12, size);
  put_octal(h + 136, 12, 1700000000);
  h[156] = type;
  put_text(h + 157, 100, link);
  put_text(h + 257, 6, std::string_view("ustar\0", 6));
  put_text(h + 263, 2, "00");
  put_text(h + 265, 32, "user");
  put_text(h + 297, 32, "user");
  // The checksum counts its own field as spaces.
  for (int i = 0; i < 8; ++i) h[148 + i] = ' ';
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put_octal(h + 148, 7, sum);
  h[155] = ' ';
  out.append(h, BLOCK);
}

// One pax record, "<length> path=<value>\n", whose length counts its own digits.
inline std::string pax_record(std::string_view key, std::string_view value) {
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace tar_detail

// The tar archive of `entries`, in order, with its two zero blocks at the end.
inline std::string tar_archive(const std::vector<TarEntry>& entries, LongNames long_names = LongNames::gnu) {
  using namespace tar_detail;
  std::string out;
  for (const TarEntry& e : entries) {
    std::string name = e.name;
    if (name.size() > 100) {
      const std::string data =
          long_names == LongNames::gnu ? name + std::string(1, '\0') : pax_record("path", name);
      header(out, long_names == LongNames::gnu ? "././@LongLink" : "PaxHeader",
             long_names == LongNames::gnu ? 'L' : 'x', data.size(), 0644, "");
      out += data;
      pad(out);
      name = name.substr(0, 100);
    }
    header(out, name, e.type, e.type == '0' ? e.data.size() : 0, e.mode, e.link);
    if (e.type == '0') {
      out += e.data;
      pad(out);
    }
  }
  out.append(2 * BLOCK, '\0');
  return out;
}

// `data` as a gzip stream (what gzip -<level> writes, without a file name).
inline std::string gzip(std::string_view data, int level = 1) {
  z_stream z{};
  // 15 + 16: the largest window, with a gzip header and trailer.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: no stream");
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("gzip: incomplete");
  return out;
}

inline std::string tar_gz(const std::vector<TarEntry>& entries, LongNames long_names = LongNames::gnu) {
  return gzip(tar_archive(entries, long_names));
}

}  // namespace vireon::testing
