// Code-page conversion with WideCharToMultiByte (code page 936), one character at a time so that
// unmappable ones become "?" and nothing is replaced by a look-alike.
#include "platform/encoding.hpp"

#include <windows.h>

namespace vireon::platform {
namespace {

constexpr UINT GBK = 936;

std::size_t utf8_seq_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 0;
}

// One well-formed UTF-8 character in GBK; false when it is ill-formed or GBK cannot hold it.
bool convert_one(std::string_view seq, std::string& out) {
  wchar_t wide[2];
  const int w =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, seq.data(), static_cast<int>(seq.size()), wide, 2);
  if (w <= 0) return false;
  char buf[8];
  BOOL lossy = FALSE;
  const int n = ::WideCharToMultiByte(GBK, WC_NO_BEST_FIT_CHARS, wide, w, buf, sizeof buf, nullptr, &lossy);
  if (n <= 0 || lossy) return false;
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

std::string utf8_to_gbk(std::string_view utf8) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const std::size_t n = utf8_seq_len(c);
    if (n == 0 || i + n > utf8.size()) {
      out += '?';
      i += 1;
      continue;
    }
    if (n == 1) {
      out += static_cast<char>(c);
      i += 1;
      continue;
    }
    if (!convert_one(utf8.substr(i, n), out)) out += '?';
    i += n;
  }
  return out;
}

}  // namespace vireon::platform
