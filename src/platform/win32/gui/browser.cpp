// URI parsing (scheme and host of an absolute URI) and the default-browser launch through the shell.
#include "platform/browser.hpp"
#include "platform/win32/gui/native.hpp"

#include <shellapi.h>

#include <cctype>

namespace vireon::platform {
namespace {

// Splits an absolute URI into its parts under strict checks, and separately hands a URL to the
// shell to open. The parser settles the scheme first, then tests the bytes of the whole text, and
// only then cuts out the authority, so the later steps work on characters already checked. A
// broken rule gives nullopt rather than a partial result.
bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool is_hex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Every '%' starts a two-digit escape, and no byte is a blank, a control character or one that a
// URI never holds unescaped.
bool valid_chars(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative values below 0x20.
    const auto u = static_cast<unsigned char>(text[i]);
    if (u <= 0x20 || u == 0x7F || u == '"' || u == '<' || u == '>' || u == '\\' || u == '^' || u == '`' ||
        u == '{' || u == '|' || u == '}')
      return false;
    if (text[i] == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so at i = 0 the test 2 >= 2 rejects
      // it.
      if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
      i += 2;
    }
  }
  return true;
}

}  // namespace

std::optional<UriParts> parse_uri(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (std::isalpha(static_cast<unsigned char>(text[0])) == 0) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    if (!is_scheme_char(text[i])) return std::nullopt;
  }
  if (!valid_chars(text)) return std::nullopt;
  UriParts parts;
  parts.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return parts;  // no authority: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first because the colons inside an IPv6 address would otherwise be taken
  // for the port separator.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // The port is checked but not returned; an empty one, as in "host:", passes.
  for (char ch : port) {
    if (std::isdigit(static_cast<unsigned char>(ch)) == 0) return std::nullopt;
  }
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  parts.host = std::string(host);
  return parts;
}

bool open_in_browser(const std::string& url) {
  const std::wstring wide = win32_native::widen(url);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;  // values up to 32 are error codes
}

}  // namespace vireon::platform
