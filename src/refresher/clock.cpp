/*
 * Reads the system and steady clocks as seconds in a double, and converts between epoch seconds
 * and ISO 8601 text. Writing shifts the moment into UTC+8 and splits it into a civil date and a
 * time of day. Parsing walks the text from left to right, rejects it at the first field that does
 * not fit, and subtracts the offset it finds to get back to UTC.
 */
#include "refresher/clock.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "core/dates.hpp"

namespace vireon::refresher {

namespace {

using core::civil_from_days;
using core::Civil;
using core::CST_OFFSET_SECONDS;
using core::days_from_civil;

// Reads exactly n ASCII digits. A range that runs past the end fails, and out is written only on
// success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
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
  // floor rather than truncation keeps moments before 1970 in the second they belong to: -1.5
  // becomes -2, not -1.
  const auto t = static_cast<std::int64_t>(std::floor(epoch_seconds)) + CST_OFFSET_SECONDS;
  std::int64_t days = t / 86400;
  std::int64_t rem = t % 86400;
  // Division rounds towards zero, so a negative t needs a day borrowed: t = -1 gives day 0 and rem
  // -1, corrected to day -1 and 86399, which is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  const Civil c = civil_from_days(days);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}+08:00", c.y, c.m, c.d, rem / 3600, rem / 60 % 60,
                     rem % 60);
}

std::optional<double> parse_iso(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length test has to come before the separators are indexed; 16 characters reach exactly to
  // the end of the minutes.
  if (!digits(s, 0, 4, y) || s.size() < 16 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi)) {
    return std::nullopt;
  }
  std::size_t pos = 16;
  double frac = 0;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(s, pos + 1, 2, sec)) return std::nullopt;
    pos += 3;
    if (pos < s.size() && s[pos] == '.') {
      std::size_t start = ++pos;
      double scale = 0.1;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        frac += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      // A point with no digit after it is rejected.
      if (pos == start) return std::nullopt;
    }
  }
  std::int64_t offset = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      pos += 1;
    } else if (s[pos] == '+' || s[pos] == '-') {
      int oh = 0, om = 0;
      if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
      std::size_t next = pos + 3;
      // The colon is optional here, so +0800 reads like +08:00.
      if (next < s.size() && s[next] == ':') ++next;
      if (!digits(s, next, 2, om) || next + 2 != s.size() || oh > 23 || om > 59) return std::nullopt;
      offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
      pos = s.size();
    } else {
      return std::nullopt;
    }
  }
  if (pos != s.size()) return std::nullopt;
  // February has 29 days in this table; the leap-year test below turns that day away in common
  // years.
  static constexpr int MONTH_DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > MONTH_DAYS[mo - 1] || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  if (mo == 2 && d == 29 && !core::is_leap(y)) return std::nullopt;
  const std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // 14:05:09+08:00 has offset 28800, so subtracting it gives 06:05:09 UTC.
  return static_cast<double>(days * 86400 + h * 3600 + mi * 60 + sec - offset) + frac;
}

}  // namespace vireon::refresher
