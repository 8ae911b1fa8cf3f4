/*
 * Reads the system clocks, writes epoch seconds as UTC+8 text and turns ISO 8601 text back into
 * epoch seconds. Both public parsers hand their text to one parse function with a different
 * Grammar, so they share its field checks. parse moves a single index from left to right and must
 * end exactly at the end of the text. parse_iso then adds the fraction to the whole seconds, while
 * parse_iso_lenient leaves it out.
 */
#include "core/clock.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/dates.hpp"

namespace vireon::core {

namespace {

// What the two entries of the parser accept beyond their common core
// YYYY-MM-DD[T ]HH[:MM[:SS[.fraction]]][+HH...].
struct Grammar {
  bool date_only = false;          // the date alone is a moment (midnight UTC)
  bool minutes_required = false;   // HH alone is not a time
  bool comma_fraction = false;     // "," may stand for the decimal point
  bool zulu = false;               // a final "Z" is the UTC offset
  bool offset_hours_only = false;  // "+HH" without minutes
  bool offset_seconds = false;     // "+HH:MM:SS"
};

// The values are positional, in the order of Grammar's fields, so a new flag has to be put in the
// same place in both constants.
constexpr Grammar STRICT{false, true, false, true, false, false};
constexpr Grammar LENIENT{true, false, true, false, true, true};

struct Moment {
  std::int64_t seconds = 0;  // whole seconds since the epoch, UTC
  double fraction = 0;       // the fraction of the second, [0, 1)
};

// Reads exactly `n` ASCII digits at `s[i]`, advancing `i`.
bool digits(std::string_view s, std::size_t& i, std::size_t n, int& out) noexcept {
  // On failure neither i nor out is changed; both are set only after all n characters have proved
  // to be digits.
  if (i + n > s.size()) return false;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  i += n;
  return true;
}

std::optional<Moment> parse(std::string_view s, const Grammar& g) {
  std::size_t i = 0;
  int y = 0, mo = 0, d = 0;
  if (!digits(s, i, 4, y) || i >= s.size() || s[i++] != '-' || !digits(s, i, 2, mo) || i >= s.size() ||
      s[i++] != '-' || !digits(s, i, 2, d))
    return std::nullopt;
  // The month range must be checked before days_in_month, which uses the month as an array index.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 ||
      static_cast<unsigned>(d) > days_in_month(y, static_cast<unsigned>(mo)))
    return std::nullopt;
  Moment m;
  m.seconds = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * DAY_SECONDS;
  if (i == s.size()) {
    if (g.date_only) return m;
    return std::nullopt;
  }
  if (s[i] != 'T' && s[i] != ' ') return std::nullopt;
  ++i;
  int hh = 0, mm = 0, ss = 0;
  if (!digits(s, i, 2, hh) || hh > 23) return std::nullopt;
  if (g.minutes_required && (i >= s.size() || s[i] != ':')) return std::nullopt;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!digits(s, i, 2, mm) || mm > 59) return std::nullopt;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!digits(s, i, 2, ss) || ss > 59) return std::nullopt;
      if (i < s.size() && (s[i] == '.' || (g.comma_fraction && s[i] == ','))) {
        ++i;
        const std::size_t start = i;
        double scale = 0.1;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          m.fraction += (s[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        if (i == start) return std::nullopt;
      }
    }
  }
  m.seconds += hh * 3600 + mm * 60 + ss;
  if (i == s.size()) return m;
  if (g.zulu && s[i] == 'Z' && i + 1 == s.size()) return m;
  if (s[i] != '+' && s[i] != '-') return std::nullopt;
  const int sign = s[i++] == '+' ? 1 : -1;
  int oh = 0, om = 0, os = 0;
  if (!digits(s, i, 2, oh) || oh > 23) return std::nullopt;
  // With offset_hours_only, "+08" may end here. Without it the block is entered even at the end of
  // the text, where reading the minutes fails and the text is refused.
  if (i < s.size() || !g.offset_hours_only) {
    const bool colon = i < s.size() && s[i] == ':';
    if (colon) ++i;
    if (!digits(s, i, 2, om) || om > 59) return std::nullopt;
    // Offset seconds need the colon form: "+08:00:30" is read in full, while "+080030" leaves two
    // digits over and fails the end check.
    if (g.offset_seconds && colon && i < s.size() && s[i] == ':') {
      ++i;
      if (!digits(s, i, 2, os) || os > 59) return std::nullopt;
    }
  }
  if (i != s.size()) return std::nullopt;
  // Local time minus offset is UTC: 14:05 at +08:00 loses 28800 seconds and becomes 06:05.
  m.seconds -= sign * (oh * 3600 + om * 60 + os);
  return m;
}

}  // namespace

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double mono_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string cst_iso(double epoch_seconds) {
  // floor, because a plain cast would round moments before 1970 up: -0.5 belongs to second -1, not
  // 0.
  const auto t = static_cast<std::int64_t>(std::floor(epoch_seconds)) + CST_OFFSET_SECONDS;
  std::int64_t days = t / 86400;
  std::int64_t rem = t % 86400;
  // The remainder of a negative number is negative or zero in C++. For t = -1, days 0 and rem -1
  // become days -1 and rem 86399, which is 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  const Civil c = civil_from_days(days);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}+08:00", c.y, c.m, c.d, rem / 3600,
                     rem / 60 % 60, rem % 60);
}

std::optional<double> parse_iso(std::string_view text) {
  const auto m = parse(text, STRICT);
  if (!m) return std::nullopt;
  return static_cast<double>(m->seconds) + m->fraction;
}

std::optional<std::int64_t> parse_iso_lenient(std::string_view text) {
  const auto m = parse(text, LENIENT);
  if (!m) return std::nullopt;
  return m->seconds;
}

}  // namespace vireon::core
