// A small strict JSON reader for posted messages: the whole grammar is checked, nested values are
// read and dropped, and strings are decoded to UTF-8 (escaped surrogate pairs joined; a lone
// surrogate becomes U+FFFD, as the browser's own decoder does).
#include "platform/win32/gui/json_message.hpp"

#include <cmath>
#include <cstdlib>

namespace vireon::platform::win32_native {
namespace {

// Parses the text in one forward pass by recursive descent, with a single position shared by all
// the reading methods. The constructor walks the top-level object itself and calls value() for
// each member, which recurses through nested values only to check them. A failed step leaves the
// position wherever it stopped, so the caller gives up instead of trying something else. Members
// become visible only after the whole text, up to its end, has been accepted.
constexpr int MAX_DEPTH = 64;

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Only the four blanks JSON allows; eat(), peek() and at_end() skip them first, while the
  // methods that read inside a token do not.
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool at_end() {
    ws();
    return i_ == s_.size();
  }
  bool eat(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  char peek() {
    ws();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  // Does not look at what follows the word: in "truex" the leftover x makes the caller's next
  // eat() or at_end() fail.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Picks the shortest form for the code point: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
  // Surrogates must be replaced before the call, as string_body() does.
  static void put_utf8(std::string& out, std::uint32_t cp) {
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

  std::optional<std::uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  // After the opening quote.
  std::optional<std::string> string_body() {
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return out;
      // Raw control characters must be escaped in JSON, so a literal line break inside a string
      // fails the message.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xD800 && *cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            const std::size_t back = i_;
            i_ += 2;
            auto low = hex4();
            if (!low) return std::nullopt;
            if (*low >= 0xDC00 && *low < 0xE000) {
              *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              i_ = back;  // not a pair: the high half stands alone
            }
          }
          if (*cp >= 0xD800 && *cp < 0xE000) *cp = 0xFFFD;
          put_utf8(out, *cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<double> number() {
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    auto digits = [this] {
      const std::size_t b = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - b;
    };
    // A leading zero ends the integer part, so "01" stops after the 0 and the leftover 1 fails in
    // the caller.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      return std::nullopt;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return std::nullopt;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return std::nullopt;
    }
    // strtod needs a terminated string, which a view into the message is not. The grammar is
    // already checked, so forms strtod alone would take, such as hex or "inf", do not get here.
    const std::string text(s_.substr(start, i_ - start));
    return std::strtod(text.c_str(), nullptr);
  }

  // One value; `text` receives a string's content, `truthy` the value's truth in the script's sense.
  bool value(int depth, std::optional<std::string>* text, bool* truthy) {
    // Bounds the recursion, and with it the stack a deeply nested message can use. Top-level
    // members start at depth 1, so a value at depth 64 is still read and one at 65 fails.
    if (depth > MAX_DEPTH) return false;
    const char c = peek();
    if (c == '"') {
      ++i_;
      auto s = string_body();
      if (!s) return false;
      // Taken before the move below, which leaves the string's content unspecified.
      if (truthy) *truthy = !s->empty();
      if (text) *text = std::move(*s);
      return true;
    }
    if (c == '{' || c == '[') {
      ++i_;
      // Objects and arrays are true even when empty, as in the script.
      if (truthy) *truthy = true;
      const char close = c == '{' ? '}' : ']';
      if (eat(close)) return true;
      do {
        if (c == '{') {
          if (!eat('"') || !string_body() || !eat(':')) return false;
        }
        // A trailing comma fails here, since ']' starts no value; in an object it fails at the
        // missing '"' of the next name.
        if (!value(depth + 1, nullptr, nullptr)) return false;
      } while (eat(','));
      return eat(close);
    }
    if (literal("true")) {
      if (truthy) *truthy = true;
      return true;
    }
    if (literal("false") || literal("null")) {
      if (truthy) *truthy = false;
      return true;
    }
    auto n = number();
    if (!n) return false;
    if (truthy) *truthy = *n != 0.0 && !std::isnan(*n);
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// Each early return leaves object_ false and members_ empty, so a message broken near its end
// shows none of the members read before.
JsonMessage::JsonMessage(std::string_view json) {
  Reader r(json);
  if (!r.eat('{')) return;  // a script value that is not an object carries no method
  std::map<std::string, Member, std::less<>> members;
  if (!r.eat('}')) {
    do {
      if (!r.eat('"')) return;
      auto name = r.string_body();
      if (!name || !r.eat(':')) return;
      Member m;
      if (!r.value(1, &m.text, &m.truthy)) return;
      // A repeated name overwrites the earlier member, so the last one counts, as with JSON.parse.
      members[*name] = std::move(m);
    } while (r.eat(','));
    if (!r.eat('}')) return;
  }
  if (!r.at_end()) return;
  object_ = true;
  members_ = std::move(members);
}

// Gives nullopt both for a missing member and for one that is not a string; truthy_property()
// tells the two apart.
std::optional<std::string> JsonMessage::string_property(std::string_view name) const {
  const auto it = members_.find(name);
  if (it == members_.end()) return std::nullopt;
  return it->second.text;
}

std::optional<bool> JsonMessage::truthy_property(std::string_view name) const {
  const auto it = members_.find(name);
  if (it == members_.end()) return std::nullopt;
  return it->second.truthy;
}

}  // namespace vireon::platform::win32_native
