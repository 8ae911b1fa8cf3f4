/*
 * Checks, repairs, cuts, lower-cases and trims UTF-8 held in byte strings, and parses or formats
 * whole numbers and URL hosts. Validation, repair and Unicode lower-casing share one decoder step
 * that measures the sequence at a position, or says how many bad bytes to step over. The counting
 * and cutting functions skip that step and look only for bytes that are not continuation bytes, so
 * their character counts are exact only for well-formed text. The functions keep no state between
 * calls, and views returned by trimming point into the caller's buffer.
 */
#include "core/text.hpp"

#include <cctype>
#include <cstdint>
#include <limits>

namespace vireon::core {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when the bytes there are ill-formed.
// `maximal` receives the length of the maximal subpart to replace by one U+FFFD.
std::size_t seq_len(std::string_view s, std::size_t i, std::size_t& maximal) noexcept {
  // `i` must be inside `s`. For E2 82 41 the result is 0 with `maximal` 2: the first two bytes
  // could begin a character, and 41 is then read afresh.
  const auto b0 = static_cast<unsigned char>(s[i]);
  maximal = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // `lo` and `hi` bound the second byte only; later bytes use the full continuation range 80 to
  // BF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only encode ASCII in an overlong form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    // A second byte below A0 would be an overlong form of a code point under U+0800.
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    // A second byte above 9F would encode a surrogate, U+D800 to U+DFFF.
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    // A second byte below 90 would be an overlong form of a code point under U+10000.
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    // A second byte above 8F would go past U+10FFFF.
    need = 3, hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text is ill-formed, with `maximal` covering the bytes
    // that are there.
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    maximal = k + 1;
  }
  return need + 1;
}

}  // namespace

bool utf8_valid(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      // memcpy reads the eight bytes at any alignment; a set top bit in one of them means a
      // non-ASCII byte is in the block.
      __builtin_memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    // Steps singly through the ASCII bytes before the non-ASCII one, or through a tail shorter
    // than eight.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t maximal;
    const std::size_t len = seq_len(s, i, maximal);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_repair(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t maximal;
    const std::size_t len = seq_len(s, i, maximal);
    if (len == 0) {
      // One U+FFFD stands for each maximal subpart: `a` E2 82 `b` becomes `a`, one replacement and
      // `b`, while ED A0 80 becomes three. `maximal` is at least 1, so the loop advances.
      out += "\xEF\xBF\xBD";
      i += maximal;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::size_t utf8_length(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes have the form 10xxxxxx; each other byte starts a character.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string cut_chars(std::string_view s, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of the character after the limit, so no character is split;
      // shorter text is returned whole.
      if (count == max_chars) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

// Walks back from the end, counting a character when its first byte is reached, so the cut falls
// on a character boundary.
std::string last_chars(std::string_view s, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = s.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(s[i - 1]) & 0xC0) != 0x80) {
      ++count;
      if (count == max_chars) return std::string(s.substr(i - 1));
    }
  }
  return std::string(s);
}

// Bytes of 80 and above stay as they are, so UTF-8 text keeps its other letters unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {
// Maps one code point to one code point for Latin, Greek and Cyrillic capitals in the ranges
// below; others come back unchanged.
char32_t simple_lower(char32_t c) noexcept {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // U+00D7 is the multiplication sign, which sits among the capitals.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x178 && c != 0x17F) {
    // Case pairs lie side by side here, but which half is the capital changes: U+0100 is even and
    // maps to U+0101, while U+0139 is odd and maps to U+013A. The excluded code points break this
    // pairing.
    const bool even_upper = (c < 0x138) || (c > 0x149 && c < 0x178);
    if (even_upper) return (c % 2 == 0) ? c + 1 : c;
    return (c % 2 == 1) ? c + 1 : c;
  }
  // The lower-case form of U+0178 lies in the earlier Latin-1 block.
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}
}  // namespace

std::string lower_unicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += static_cast<char>((b0 >= 'A' && b0 <= 'Z') ? b0 + 32 : b0);
      ++i;
      continue;
    }
    std::size_t maximal;
    const std::size_t len = seq_len(s, i, maximal);
    if (len == 0) {
      // Ill-formed bytes are copied through, not replaced, so the output is valid only if the
      // input was.
      out.append(s.substr(i, maximal));
      i += maximal;
      continue;
    }
    char32_t cp = 0;
    if (len == 2) cp = ((b0 & 0x1F) << 6) | (s[i + 1] & 0x3F);
    if (len == 3) cp = ((b0 & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    if (len == 4) {
      // No mapping above reaches four-byte characters, so they skip decoding.
      out.append(s.substr(i, 4));
      i += 4;
      continue;
    }
    append_utf8(out, simple_lower(cp));
    i += len;
  }
  return out;
}

std::string_view trim(std::string_view s) noexcept {
  // Looking forward, `i` is the character's first byte; from the end, it is one past its last.
  // `width` is set only when the result is true, and tells the loops how many bytes to drop.
  auto is_space_at = [&](std::size_t i, bool from_end, std::size_t& width) -> bool {
    // ASCII white space, NBSP (C2 A0), U+2000..U+200A, U+2028/2029, U+3000 and U+FEFF.
    if (!from_end) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return width = 1, true;
      if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0)
        return width = 2, true;
      if (i + 2 < s.size()) {
        const auto c1 = static_cast<unsigned char>(s[i + 1]), c2 = static_cast<unsigned char>(s[i + 2]);
        if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9))
          return width = 3, true;
        if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return width = 3, true;
        if (c == 0xEF && c1 == 0xBB && c2 == 0xBF) return width = 3, true;
      }
      return false;
    }
    const auto c = static_cast<unsigned char>(s[i - 1]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return width = 1, true;
    if (i >= 2 && c == 0xA0 && static_cast<unsigned char>(s[i - 2]) == 0xC2) return width = 2, true;
    if (i >= 3) {
      const auto c0 = static_cast<unsigned char>(s[i - 3]), c1 = static_cast<unsigned char>(s[i - 2]);
      if (c0 == 0xE2 && c1 == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9))
        return width = 3, true;
      if (c0 == 0xE3 && c1 == 0x80 && c == 0x80) return width = 3, true;
      if (c0 == 0xEF && c1 == 0xBB && c == 0xBF) return width = 3, true;
    }
    return false;
  };
  std::size_t b = 0, e = s.size(), w = 0;
  while (b < e && is_space_at(b, false, w)) b += w;
  while (e > b && is_space_at(e, true, w)) e -= w;
  // Text of nothing but white space gives an empty view.
  return s.substr(b, e - b);
}

bool starts_with_icase(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && equals_icase(s.substr(0, prefix.size()), prefix);
}

bool equals_icase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Expects a valid code point; surrogates and values above U+10FFFF are not checked for here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Allows surrounding white space and one sign, then digits only; a lone sign or an empty text
// gives nullopt. Values outside the 64-bit range are clamped to the nearer limit.
std::optional<std::int64_t> parse_whole(std::string_view text) {
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t TOP = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // TOP + 1 is 2^63, the magnitude of the lowest value, and marks overflow. The test before
    // multiplying keeps `v * 10` plus a digit within 64 unsigned bits, and later digits are still
    // checked once the value is clamped.
    v = v > (TOP + 1) / 10 ? TOP + 1 : v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > TOP + 1) v = TOP + 1;
  }
  // The magnitude 2^63 cannot be negated as a signed number, so it returns the minimum directly.
  if (negative) return v > TOP ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  return v > TOP ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
}

namespace {
// Refusing `/` keeps the port colon in `//host:80` from being taken for the end of a scheme.
bool is_scheme(std::string_view s) {
  if (s.empty() || std::isalpha(static_cast<unsigned char>(s[0])) == 0) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}
}  // namespace

std::string url_host_name(std::string_view url) {
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= ' ') ++start;
  std::string_view rest = url.substr(start);
  if (const auto colon = rest.find(':');
      colon != std::string_view::npos && is_scheme(rest.substr(0, colon))) {
    rest = rest.substr(colon + 1);
  }
  // Without `//` there is no host part, so `localhost:8080` gives an empty result: `localhost`
  // passes as a scheme and only `8080` is left.
  if (rest.substr(0, 2) != "//") return {};
  rest = rest.substr(2);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  // The last `@` ends the user part, which may itself contain one; `u:p@Host:80` ends up as
  // `host`.
  if (const auto at = netloc.rfind('@'); at != std::string_view::npos) netloc = netloc.substr(at + 1);
  std::string_view name;
  // A bracketed IPv6 host contains colons, so it ends at `]` and not at the first colon; the
  // brackets are dropped.
  if (const auto open = netloc.find('['); open != std::string_view::npos) {
    const std::string_view bracketed = netloc.substr(open + 1);
    name = bracketed.substr(0, bracketed.find(']'));
  } else {
    name = netloc.substr(0, netloc.find(':'));
  }
  return lower_ascii(name);
}

std::string group_thousands(long long v) {
  const bool neg = v < 0;
  // Subtracting in unsigned arithmetic gives the right magnitude even for the lowest value, which
  // has no positive signed counterpart.
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  std::string digits = std::to_string(u), out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A comma goes in when the digits left are a multiple of three: 1234567 has seven, so commas
    // precede indexes 1 and 4, giving 1,234,567.
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return neg ? "-" + out : out;
}

}  // namespace vireon::core
