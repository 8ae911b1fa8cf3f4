// Code-page conversion with iconv, one character at a time so that unmappable ones become "?".
#include "platform/encoding.hpp"

#include <iconv.h>

#include <memory>

namespace vireon::platform {
namespace {

// Reads the sequence length from the lead byte's high bits: 0xE4 >> 4 is 0xE, so 3. A continuation
// byte such as 0x80 fits no pattern and gives 0.
std::size_t utf8_seq_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 0;
}

}  // namespace

std::string utf8_to_gbk(std::string_view utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    std::string ascii;
    // Without a converter each non-ASCII byte turns into its own "?", so a three-byte character
    // yields three of them.
    for (unsigned char c : utf8) ascii += c < 0x80 ? static_cast<char>(c) : '?';
    return ascii;
  }
  std::unique_ptr<void, int (*)(iconv_t)> hold(cd, &iconv_close);
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    std::size_t n = utf8_seq_len(c);
    // Checking the length first keeps the copy below within the input. A sequence cut short by the
    // end loses one byte per "?", since i moves on by one.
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
    char in_buf[4];
    utf8.copy(in_buf, n, i);
    char out_buf[8];
    char* in_p = in_buf;
    char* out_p = out_buf;
    std::size_t in_left = n;
    std::size_t out_left = sizeof out_buf;
    // Puts the converter back in its initial state, so a failed character cannot affect the next.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &in_p, &in_left, &out_p, &out_left) == static_cast<std::size_t>(-1)) {
      out += '?';
    } else {
      out.append(out_buf, sizeof out_buf - out_left);
    }
    i += n;
  }
  return out;
}

}  // namespace vireon::platform
