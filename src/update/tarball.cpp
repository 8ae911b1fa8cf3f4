/*
 * Reads a gzip stream strictly forward in 512-byte tar blocks. Each header yields a type, size,
 * mode and name, and the data of files and extension headers is read together with its padding, so
 * that the next read lands on a header again. A long name from an extension header is held over
 * until the following header uses it. Entry names pass through safe_name before they are joined to
 * the destination. Failures leave by exception from wherever they occur, with no rollback.
 */
#include "update/tarball.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "platform/file_mode.hpp"
#include "platform/files.hpp"

namespace vireon::update {
namespace {

constexpr std::size_t BLOCK = 512;
constexpr std::size_t MAX_NAME = 4096;
// Masking with this drops the setuid, setgid and sticky bits an archive may carry.
constexpr unsigned MODE_BITS = 0777;

[[noreturn]] void damaged(std::string_view why) {
  throw std::runtime_error(fmt::format("更新包已损坏或格式不支持: {}", why));
}

// The archive opened by its wide name on Windows, where a narrow one goes through the code page.
gzFile open_gz(const std::filesystem::path& p) {
#ifdef _WIN32
  return gzopen_w(p.c_str(), "rb");
#else
  return gzopen(p.c_str(), "rb");
#endif
}

class Reader {
 public:
  explicit Reader(const std::filesystem::path& p) : gz_(open_gz(p), &gzclose) {
    if (!gz_) throw std::runtime_error(fmt::format("无法打开更新包: {}", core::path_text(p)));
  }
  // Fills `buf` with exactly `n` bytes, or false at a clean end before the first byte.
  bool read(char* buf, std::size_t n) {
    // gzread may return fewer bytes than asked, so the loop collects until `n` is reached. Zero
    // bytes mean the end of the stream: fine before the first byte, but damage once part of a
    // block has arrived.
    std::size_t got = 0;
    while (got < n) {
      const int r = gzread(gz_.get(), buf + got, static_cast<unsigned>(n - got));
      if (r < 0) damaged("解压失败");
      if (r == 0) {
        if (got == 0) return false;
        damaged("意外结束");
      }
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

 private:
  // Closes the archive on each way out, exceptions included; the deleter is not run for a null
  // handle, so a failed open needs no special case.
  std::unique_ptr<gzFile_s, int (*)(gzFile)> gz_;
};

// Leading spaces and NULs are skipped, and the first one after a digit ends the number: "0000644"
// gives 6*64 + 4*8 + 4 = 420. A field without digits counts as 0. Twelve octal digits need 36 bits
// at most, so the sum cannot overflow. The binary number form some tar writers use for huge sizes
// is refused as a non-octal character.
std::uint64_t octal(std::string_view field) {
  std::uint64_t v = 0;
  bool any = false;
  for (char c : field) {
    if (c == '\0' || c == ' ') {
      if (any) break;
      continue;
    }
    if (c < '0' || c > '7') damaged("数字字段");
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
    any = true;
  }
  return v;
}

// A tar field that fills its whole width has no terminating NUL, so the length is bounded by `n`
// as well.
std::string field_text(const char* p, std::size_t n) {
  std::size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return std::string(p, len);
}

// The relative path an entry names, or nullopt for the archive's root itself; throws for names
// that would leave the folder.
std::optional<std::filesystem::path> safe_name(std::string name) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty() || name == ".") return std::nullopt;
  // Header fields are already cut at their first NUL, but a pax record can carry one inside the
  // name. A backslash is refused because Windows would treat it as a separator that the split
  // below does not see.
  if (name.front() == '/' || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
    damaged(fmt::format("不安全的路径 {}", name));
  }
  std::filesystem::path rel;
  std::string_view rest = name;
  // Builds the path part by part, dropping empty and "." parts: "a/./b//c" becomes a/b/c. A ".."
  // is refused even where it would stay inside the folder, as in "a/../b".
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") damaged(fmt::format("不安全的路径 {}", name));
    if (!part.empty() && part != ".") rel /= core::u8path(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return rel;
}

// The path= record of a pax extended header.
std::optional<std::string> pax_path(const std::string& data) {
  // A record is "<length> <key>=<value>" and a newline, its length counting the whole record,
  // digits included. For "12 path=abc" plus newline, the space is at 2, so 12 - 2 - 2 = 8
  // characters are taken from position 3, giving "path=abc". With several path records the last
  // one wins.
  std::size_t pos = 0;
  std::optional<std::string> path;
  while (pos < data.size()) {
    const auto space = data.find(' ', pos);
    if (space == std::string::npos) damaged("扩展头");
    const std::size_t len = std::stoul(data.substr(pos, space - pos));
    if (len == 0 || pos + len > data.size()) damaged("扩展头");
    const std::string rec = data.substr(space + 1, pos + len - space - 2);  // without the '\n'
    if (rec.rfind("path=", 0) == 0) path = rec.substr(5);
    pos += len;
  }
  return path;
}

}  // namespace

void unpack_tarball(const std::filesystem::path& archive, const std::filesystem::path& dest) {
  namespace fs = std::filesystem;
  Reader in(archive);
  fs::create_directory(dest);
  std::array<char, BLOCK> h{};
  std::optional<std::string> long_name;
  std::uint64_t total = 0;
  std::string buf;
  for (;;) {
    if (!in.read(h.data(), BLOCK)) damaged("缺少结束块");
    // The first all-zero block ends the archive, and this is the sole successful return; a stream
    // that stops without one is reported as damaged.
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) return;
    const std::string magic = field_text(h.data() + 257, 6);
    if (magic.rfind("ustar", 0) != 0) damaged("不是 tar 格式");
    const char type = h[156];
    const std::uint64_t size = octal(std::string_view(h.data() + 124, 12));
    const unsigned mode = static_cast<unsigned>(octal(std::string_view(h.data() + 100, 8))) & MODE_BITS;
    std::string name = field_text(h.data(), 100);
    const std::string prefix = field_text(h.data() + 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
    // Replaces the name built from the short fields, and is cleared at once so that it cannot
    // stick to later entries.
    if (long_name) {
      name = *long_name;
      long_name.reset();
    }
    // Data is stored in whole blocks: 700 bytes take (700 + 511) / 512 = 2 blocks, or 1024 bytes,
    // and 0 bytes take none.
    const std::uint64_t padded = (size + BLOCK - 1) / BLOCK * BLOCK;
    // The declared size is added and checked before any of the entry's data is read or written, so
    // an oversized entry stops before its file is created.
    total += size;
    if (total > MAX_UNPACKED_BYTES) throw std::runtime_error("更新包解压后过大，已中止");

    if (type == 'L' || type == 'x' || type == 'g') {
      // Checked before the buffer grows, so a header can make it allocate no more than 16384 bytes
      // here.
      if (size > MAX_NAME * 4) damaged("扩展头过大");
      buf.resize(padded);
      if (padded > 0 && !in.read(buf.data(), padded)) damaged("意外结束");
      const std::string data = buf.substr(0, size);
      // A global 'g' header is read past and otherwise ignored.
      if (type == 'L') long_name = field_text(data.data(), data.size());
      if (type == 'x') long_name = pax_path(data);
      continue;
    }
    const auto rel = safe_name(name);
    if (type == '5') {
      if (rel) fs::create_directories(dest / *rel);
      // The owner keeps full access whatever the archive says, since later entries may have to be
      // created inside this folder.
      if (rel && !platform::set_file_mode(dest / *rel, mode | 0700)) damaged("无法设置权限");
      continue;
    }
    // Links and devices end up here. A NUL type is the old way of marking a regular file.
    if (type != '0' && type != '\0') damaged(fmt::format("不支持的条目类型 {}（{}）", type, name));
    if (!rel) damaged("文件没有名字");
    const fs::path out_path = dest / *rel;
    fs::create_directories(out_path.parent_path());
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(platform::create_new(out_path), &std::fclose);
    if (!out) throw std::runtime_error(fmt::format("无法写入 {}", core::path_text(out_path)));
    std::uint64_t left = padded;
    std::uint64_t data_left = size;
    buf.resize(64 * BLOCK);
    // Reads the padding too but writes just the real data: for a 700-byte file, `n` is 1024 and
    // `w` is 700.
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      if (!in.read(buf.data(), n)) damaged("意外结束");
      const std::size_t w = static_cast<std::size_t>(std::min<std::uint64_t>(data_left, n));
      if (w > 0 && std::fwrite(buf.data(), 1, w, out.get()) != w) {
        throw std::runtime_error(fmt::format("无法写入 {}", core::path_text(out_path)));
      }
      data_left -= w;
      left -= n;
    }
    // Buffered bytes may first reach the disk on close, so its result is checked. release() comes
    // first to keep the deleter from closing the file a second time.
    if (std::fclose(out.release()) != 0)
      throw std::runtime_error(fmt::format("无法写入 {}", core::path_text(out_path)));
    if (!platform::set_file_mode(out_path, mode | 0600)) damaged("无法设置权限");
  }
}

}  // namespace vireon::update
