#pragma once
// Text helpers shared by every module: UTF-8 repair, cutting by code points, case and trimming.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vireon::core {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool utf8_valid(std::string_view s) noexcept;

// Copy of `s` with every maximal ill-formed subsequence replaced by U+FFFD, the way a decoder with
// a "replace" error handler does it.
std::string utf8_repair(std::string_view s);

// Number of code points in well-formed UTF-8 (each stray byte counts as one).
std::size_t utf8_length(std::string_view s) noexcept;

// The first `max_chars` code points of `s`; never cuts inside a UTF-8 sequence.
std::string cut_chars(std::string_view s, std::size_t max_chars);

// The last `max_chars` code points of `s`.
std::string last_chars(std::string_view s, std::size_t max_chars);

// ASCII letters lowered; everything else unchanged.
std::string lower_ascii(std::string_view s);

// Lower case for model names: ASCII always, plus the simple lower case of Latin-1, Latin
// Extended-A, Greek and Cyrillic capitals.
std::string lower_unicode(std::string_view s);

// Leading and trailing white space (ASCII and the Unicode spaces a JSON log may carry) removed.
std::string_view trim(std::string_view s) noexcept;

bool starts_with_icase(std::string_view s, std::string_view prefix) noexcept;
bool equals_icase(std::string_view a, std::string_view b) noexcept;

// Appends the UTF-8 form of code point `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// A whole-number text as an integer: surrounding white space and one sign allowed, decimal digits
// only; values beyond the 64-bit range saturate. nullopt when the text is not a whole number.
std::optional<std::int64_t> parse_whole(std::string_view text);

// The host name of a URL: lower case, without user part, port or brackets; empty when it has none.
std::string url_host_name(std::string_view url);

// Whole number with thousands separators: 1234567 -> "1,234,567".
std::string group_thousands(long long v);

}  // namespace vireon::core
