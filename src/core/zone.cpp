/*
 * Turns a zone setting into a Zone and answers which offset from UTC holds at a given second; the
 * local day, hour, ISO text and midnight all derive from that offset. load_zone tries the default,
 * the machine's zone, a fixed offset and then a database file, whose bytes Zone::from_tzif decodes
 * into a table of transitions and an optional footer rule. Zone::offset_at then chooses between
 * fixed value, platform local time, table and rule. The small parsers take their text by reference
 * and consume what they read, so they must be called in the order of the text.
 */
#include "core/zone.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/dates.hpp"
#include "core/files.hpp"
#include "platform/env.hpp"
#include "platform/local_time.hpp"

namespace vireon::core {

namespace {

constexpr std::int64_t MAX_FIXED_OFFSET = 14 * 3600;

// A POSIX TZ rule's change day: Mm.w.d, Jn (1..365, no Feb 29) or n (0..365), then the local time
// of the change in seconds.
struct RuleDate {
  char form = 'M';  // 'M', 'J' or 'n'
  // For 'M' the day is a weekday with 0 as Sunday; for the other two forms it is the day of the
  // year, and month and week stay unused.
  int month = 0, week = 0, day = 0;
  // Stays at 02:00 when the rule gives no "/time", because parse_rule_date writes it only after a
  // slash.
  std::int64_t time = 2 * 3600;
};

// Reads [+-]hh[:mm[:ss]] into seconds.
bool parse_hms(std::string_view& s, std::int64_t& out) {
  int sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  std::int64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    std::int64_t v = 0;
    int digits = 0;
    // Three digits allow hours beyond two digits, such as 167. A fourth digit stays in the text,
    // where the caller's next check rejects it.
    while (!s.empty() && s[0] >= '0' && s[0] <= '9' && digits < 3) {
      v = v * 10 + (s[0] - '0');
      s.remove_prefix(1);
      ++digits;
    }
    parts[i] = v;
    // A colon promises another part, so "5:" fails on the next turn for want of a digit.
    if (s.empty() || s[0] != ':' || i == 2) break;
    s.remove_prefix(1);
  }
  // The sign covers the whole value: "-1:30" gives -(3600 + 1800) = -5400.
  out = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return true;
}

bool parse_abbr(std::string_view& s) {
  // The quoted form may hold digits and signs, as in "<+08>-8"; the bare form below ends at the
  // first character that is no letter. The name is only skipped, never kept.
  if (!s.empty() && s[0] == '<') {
    const auto end = s.find('>');
    if (end == std::string_view::npos) return false;
    s.remove_prefix(end + 1);
    return true;
  }
  std::size_t n = 0;
  while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z'))) ++n;
  if (n < 3) return false;
  s.remove_prefix(n);
  return true;
}

bool parse_int(std::string_view& s, int& out) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  out = 0;
  while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    out = out * 10 + (s[0] - '0');
    // Tested after each digit, so the value cannot overflow however long the digits run. On
    // failure the text is already partly consumed, so callers give up instead of trying another
    // form.
    if (out > 1000) return false;
    s.remove_prefix(1);
  }
  return true;
}

bool parse_rule_date(std::string_view& s, RuleDate& d) {
  // "M3.5.0/3" gives month 3, week 5, day 0 and a time of 10800 seconds.
  if (!s.empty() && s[0] == 'M') {
    s.remove_prefix(1);
    d.form = 'M';
    if (!parse_int(s, d.month) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!parse_int(s, d.week) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!parse_int(s, d.day)) return false;
    // parse_int yields no negative numbers, so the weekday needs only its upper bound. Week 5
    // stands for the last such weekday of the month.
    if (d.month < 1 || d.month > 12 || d.week < 1 || d.week > 5 || d.day > 6) return false;
  } else if (!s.empty() && s[0] == 'J') {
    s.remove_prefix(1);
    d.form = 'J';
    if (!parse_int(s, d.day) || d.day < 1 || d.day > 365) return false;
  } else {
    d.form = 'n';
    if (!parse_int(s, d.day) || d.day > 365) return false;
  }
  if (!s.empty() && s[0] == '/') {
    s.remove_prefix(1);
    if (!parse_hms(s, d.time)) return false;
  }
  return true;
}

// Days since the epoch of the rule's day in year `y`.
std::int64_t rule_day(const RuleDate& d, std::int64_t y) {
  if (d.form == 'J') {
    const std::int64_t jan1 = days_from_civil(y, 1, 1);
    // Jn leaves February 29 out of its count, so from J60 on a leap year needs one more day: J60
    // is January 1 plus 60 days there, plus 59 otherwise, and March 1 in both.
    return jan1 + d.day - 1 + (is_leap(y) && d.day >= 60 ? 1 : 0);
  }
  if (d.form == 'n') return days_from_civil(y, 1, 1) + d.day;
  const std::int64_t first = days_from_civil(y, static_cast<unsigned>(d.month), 1);
  // The second modulo keeps the weekday within 0..6 for days before 1970, where the first one can
  // be negative.
  const std::int64_t first_wd = ((first + 4) % 7 + 7) % 7;  // 0 Sunday; 1970-01-01 was a Thursday
  std::int64_t day = 1 + (d.day - first_wd + 7) % 7 + (d.week - 1) * 7;
  // For M10.5.0 in 2025, October 1 is a Wednesday (3), so the sum is 1 + 4 + 28 = 33, and one step
  // back gives the 26th. One step is enough: the sum is at most 35, and 28 fits every month.
  if (day > days_in_month(y, static_cast<unsigned>(d.month))) day -= 7;
  return first + day - 1;
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended into the
  // higher bits. Bounds are not checked here; the caller must have at least four bytes at this
  // position.
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

std::int64_t be64(std::string_view b, std::size_t at) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(be32(b, at)) << 32) | be32(b, at + 4));
}

// A name of the tz database: letters, digits and "_+-" in parts joined by "/", never "." or ".."
// as a part, so it can only name a file below the database's folder.
bool database_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '/' || name.back() == '/') return false;
  std::size_t part = 0;
  // Runs one step past the last character so that the final part gets the same check as those
  // ended by a slash.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      const std::string_view p = name.substr(part, i - part);
      if (p.empty() || p == "." || p == "..") return false;
      part = i + 1;
      continue;
    }
    const char c = name[i];
    // A dot may appear within a part; only parts that are wholly "." or ".." are refused above.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '+' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path zoneinfo_dir() {
  if (auto dir = platform::env_var("TZDIR"); dir && !dir->empty()) return std::filesystem::path(*dir);
  return std::filesystem::path("/usr/share/zoneinfo");
}

std::optional<Zone> database_zone(std::string_view name, std::string* error) {
  // Checked before the name is joined to the folder, since joining an absolute path would replace
  // the folder and ".." would climb out of it.
  if (!database_name(name)) {
    if (error) *error = fmt::format("unknown time zone \"{}\"", name);
    return std::nullopt;
  }
  const std::filesystem::path dir = zoneinfo_dir();
  std::error_code ec;
  // Looked at separately so that a machine without the database gets advice on what to use instead
  // of being told that the name is unknown.
  if (!std::filesystem::is_directory(dir, ec)) {
    if (error)
      *error = fmt::format(
          "time zone \"{}\": this system has no time zone database; use \"system\" or an offset such as "
          "UTC+8",
          name);
    return std::nullopt;
  }
  const auto bytes = read_file(dir / std::filesystem::path(std::string(name)));
  if (!bytes) {
    if (error) *error = fmt::format("unknown time zone \"{}\"", name);
    return std::nullopt;
  }
  auto zone = Zone::from_tzif(*bytes, std::string(name));
  if (!zone && error) *error = fmt::format("time zone \"{}\" is not a zone file", name);
  return zone;
}

// "UTC", "UTC+8", "UTC-5:30", "UTC+05:45" (also "GMT..."); nullopt when it is not of this form.
std::optional<std::int64_t> fixed_offset(std::string_view s) {
  if (s.size() < 3) return std::nullopt;
  const std::string_view head = s.substr(0, 3);
  if (head != "UTC" && head != "GMT") return std::nullopt;
  s.remove_prefix(3);
  if (s.empty()) return 0;
  if (s[0] != '+' && s[0] != '-') return std::nullopt;
  const std::int64_t sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  int h = 0, m = 0;
  if (!parse_int(s, h)) return std::nullopt;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    // Minutes need exactly two characters, so "UTC+5:3" is refused. With "5x", parse_int stops
    // after the 5 and the leftover letter fails the next test.
    if (s.size() != 2 || !parse_int(s, m)) return std::nullopt;
  }
  if (!s.empty() || m >= 60) return std::nullopt;
  // "UTC-5:30" gives -(18000 + 1800) = -19800. The limit below is inclusive: 14:00 passes and
  // 14:01 does not.
  const std::int64_t off = sign * (h * 3600 + m * 60);
  if (off < -MAX_FIXED_OFFSET || off > MAX_FIXED_OFFSET) return std::nullopt;
  return off;
}

std::string offset_text(std::int64_t off) {
  // The sign is taken from the whole offset, because the hours alone lose it: -1800 must print as
  // "-00:30".
  const char sign = off < 0 ? '-' : '+';
  const std::int64_t a = off < 0 ? -off : off;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60);
}

// The machine's zone: TZ when it names a database zone, else /etc/localtime, else the platform's
// local time.
Zone system_zone() {
  if (auto tz = platform::env_var("TZ"); tz && !tz->empty()) {
    std::string_view name = *tz;
    if (name.front() == ':') name.remove_prefix(1);
    if (auto off = fixed_offset(name)) return Zone::fixed(*off, fmt::format("system ({})", name));
    // No error text is asked for: a TZ value that names no readable zone just falls through to the
    // files below.
    if (auto z = database_zone(name, nullptr)) {
      z->set_name(fmt::format("system ({})", name));
      return *z;
    }
  }
  const std::filesystem::path local("/etc/localtime");
  if (auto bytes = read_file(local)) {
    // Only a label; the offsets come from the file's bytes, so an empty name does no harm to them.
    std::string name;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(local, ec);
    if (!ec) {
      const std::string t = target.generic_string();
      // Nine is the length of "zoneinfo/", so "/usr/share/zoneinfo/Asia/Tokyo" leaves
      // "Asia/Tokyo".
      if (const auto at = t.find("zoneinfo/"); at != std::string::npos) name = t.substr(at + 9);
    }
    // Reached when /etc/localtime is a plain copy and not a link, or when the link does not lead
    // into a zoneinfo folder.
    if (name.empty()) {
      if (auto tz = read_file("/etc/timezone")) {
        name = *tz;
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
      }
    }
    if (auto z = Zone::from_tzif(*bytes, name.empty() ? "system" : fmt::format("system ({})", name)))
      return *z;
  }
  return Zone::local("system");
}

}  // namespace

// Held through a pointer to const, so copies of a Zone share one rule that none of them can
// change.
struct Zone::Rule {
  std::int64_t std_off = 0, dst_off = 0;  // seconds east of UTC
  bool has_dst = false;
  RuleDate start, end;

  std::int64_t offset_at(std::int64_t utc) const {
    if (!has_dst) return std_off;
    const std::int64_t y = civil_from_days(floor_div(utc + std_off, DAY_SECONDS)).y;
    // The year of `utc` and its neighbours, so changes near the turn of a year are found.
    for (std::int64_t year = y + 1; year >= y - 1; --year) {
      // Change times are wall-clock times under the offset in force just before the change:
      // standard for the start, summer for the end. With offsets 3600 and 7200, a start at 02:00
      // and an end at 03:00 both fall at 01:00 UTC.
      const std::int64_t begin = rule_day(start, year) * DAY_SECONDS + start.time - std_off;
      const std::int64_t finish = rule_day(end, year) * DAY_SECONDS + end.time - dst_off;
      // Whichever change comes later in the year is tested first. As the years also run backwards,
      // the first match is the latest change already passed. The other branch serves zones whose
      // summer time spans the new year.
      if (begin < finish) {
        if (utc >= finish) return std_off;
        if (utc >= begin) return dst_off;
      } else {
        if (utc >= begin) return dst_off;
        if (utc >= finish) return std_off;
      }
    }
    return begin_of_year_offset();
  }
  // Before the first change of the earliest year looked at: the offset the later rule ends with.
  std::int64_t begin_of_year_offset() const {
    const bool southern = start.form == 'M' && end.form == 'M' && start.month > end.month;
    return southern ? dst_off : std_off;
  }
};

Zone Zone::fixed(std::int64_t offset_seconds, std::string name) {
  Zone z;
  z.kind_ = Kind::fixed;
  z.fixed_ = offset_seconds;
  z.name_ = std::move(name);
  z.setting_ = z.name_;
  return z;
}

Zone Zone::local(std::string name) {
  Zone z;
  z.kind_ = Kind::local;
  z.name_ = std::move(name);
  z.setting_ = std::string(SYSTEM_ZONE);
  return z;
}

std::optional<Zone> Zone::from_tzif(std::string_view b, std::string name) {
  constexpr std::size_t HEADER = 44;
  // be32 and be64 check no bounds, so each block's size must be tested before it is read. A bad
  // header or table yields nullopt, while a bad footer only leaves the zone without a rule.
  if (b.size() < HEADER || b.substr(0, 4) != "TZif") return std::nullopt;
  const auto counts = [&](std::size_t at, std::uint32_t c[6]) {
    // The counts in file order are UT/local indicators, standard/wall indicators, leap seconds,
    // transitions, types and abbreviation bytes.
    for (int i = 0; i < 6; ++i) c[i] = be32(b, at + 20 + static_cast<std::size_t>(i) * 4);
  };
  std::uint32_t c[6];
  counts(0, c);
  const bool v2 = b[4] >= '2';
  std::size_t pos = HEADER;
  std::size_t time_size = 4;
  if (v2) {
    // From version 2 on, the file repeats its data with 64-bit times, so the first block is only
    // measured and skipped: 5 bytes per transition (time and type index), 6 per type, 8 per leap
    // second.
    const std::size_t v1 = static_cast<std::size_t>(c[3]) * 5 + static_cast<std::size_t>(c[4]) * 6 + c[5] +
                           static_cast<std::size_t>(c[2]) * 8 + c[1] + c[0];
    pos += v1;
    if (b.size() < pos + HEADER || b.substr(pos, 4) != "TZif") return std::nullopt;
    counts(pos, c);
    pos += HEADER;
    time_size = 8;
  }
  const std::uint32_t timecnt = c[3], typecnt = c[4];
  // Type indexes are single bytes, so more than 256 types could not be addressed; both caps also
  // bound the memory reserved below.
  if (typecnt == 0 || typecnt > 256 || timecnt > 100000) return std::nullopt;
  const std::size_t need =
      static_cast<std::size_t>(timecnt) * (time_size + 1) + static_cast<std::size_t>(typecnt) * 6;
  if (b.size() < pos + need) return std::nullopt;
  std::vector<std::int64_t> offsets(typecnt);
  const std::size_t types_at = pos + static_cast<std::size_t>(timecnt) * (time_size + 1);
  for (std::uint32_t i = 0; i < typecnt; ++i) {
    // The signed cast restores offsets west of UTC. The other two bytes of each entry, the
    // summer-time flag and the abbreviation index, are not needed.
    offsets[i] = static_cast<std::int32_t>(be32(b, types_at + static_cast<std::size_t>(i) * 6));
    if (offsets[i] < -26 * 3600 || offsets[i] > 26 * 3600) return std::nullopt;
  }
  Zone z;
  z.kind_ = Kind::table;
  z.name_ = std::move(name);
  z.setting_ = z.name_;
  z.before_ = offsets[0];
  z.at_.reserve(timecnt);
  z.after_.reserve(timecnt);
  for (std::uint32_t i = 0; i < timecnt; ++i) {
    const std::size_t at = pos + static_cast<std::size_t>(i) * time_size;
    const std::int64_t t = time_size == 8 ? be64(b, at) : static_cast<std::int32_t>(be32(b, at));
    const auto idx = static_cast<unsigned char>(b[pos + static_cast<std::size_t>(timecnt) * time_size + i]);
    // Times must strictly ascend, because offset_at searches them by bisection.
    if (idx >= typecnt || (!z.at_.empty() && t <= z.at_.back())) return std::nullopt;
    z.at_.push_back(t);
    z.after_.push_back(offsets[idx]);
  }
  if (v2) {
    // The footer: the POSIX TZ rule for the times after the last transition.
    std::size_t end = types_at + static_cast<std::size_t>(typecnt) * 6 + c[5] +
                      static_cast<std::size_t>(c[2]) * 12 + c[1] + c[0];
    if (end < b.size() && b[end] == '\n') {
      const auto close = b.find('\n', end + 1);
      if (close != std::string_view::npos) {
        std::string_view s = b.substr(end + 1, close - end - 1);
        Rule r;
        std::int64_t off = 0;
        bool ok = !s.empty() && parse_abbr(s) && parse_hms(s, off);
        // POSIX counts west as positive, so the sign is turned: "CST-8" reads as -28800 and
        // becomes 28800 seconds east.
        r.std_off = -off;
        // Summer time is one hour ahead unless the text gives its own offset.
        r.dst_off = r.std_off + 3600;
        if (ok && !s.empty()) {
          ok = parse_abbr(s);
          r.has_dst = true;
          if (ok && !s.empty() && s[0] != ',') {
            ok = parse_hms(s, off);
            r.dst_off = -off;
          }
          if (ok) {
            // A summer name without both change days is not enough; the rule is then dropped, as
            // it is for any text left over at the end.
            ok = !s.empty() && s[0] == ',';
            if (ok) s.remove_prefix(1);
            ok = ok && parse_rule_date(s, r.start) && !s.empty() && s[0] == ',';
            if (ok) s.remove_prefix(1);
            ok = ok && parse_rule_date(s, r.end) && s.empty();
          }
        }
        if (ok) z.rule_ = std::make_shared<const Rule>(r);
      }
    }
  }
  return z;
}

std::int64_t Zone::offset_at(std::int64_t utc) const {
  switch (kind_) {
    case Kind::fixed:
      return fixed_;
    case Kind::local: {
      const platform::LocalTime t = platform::local_time(utc);
      // The local clock fields are turned into seconds as if they were UTC, so the difference from
      // the real UTC second is the offset.
      const std::int64_t local =
          days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) *
              DAY_SECONDS +
          t.hour * 3600 + t.minute * 60 + t.second;
      return local - utc;
    }
    case Kind::table:
      break;
  }
  // A file without transitions lets its rule cover all times; otherwise the rule never applies
  // before the first transition.
  if (at_.empty() || utc < at_.front()) return at_.empty() && rule_ ? rule_->offset_at(utc) : before_;
  if (utc >= at_.back() && rule_) return rule_->offset_at(utc);
  // Finds the first transition later than this second, so a change counts from its own second on.
  // The index cannot fall below zero, as times before the first transition have already returned.
  const auto it = std::upper_bound(at_.begin(), at_.end(), utc);
  return after_[static_cast<std::size_t>(it - at_.begin()) - 1];
}

bool Zone::is_default() const {
  // The spelling counts too: "UTC+08" has the same offset but is not the default.
  return kind_ == Kind::fixed && fixed_ == CST_OFFSET_SECONDS && setting_ == DEFAULT_ZONE;
}

const Zone& default_zone() {
  static const Zone zone = Zone::fixed(CST_OFFSET_SECONDS, std::string(DEFAULT_ZONE));
  return zone;
}

std::optional<Zone> load_zone(std::string_view setting, std::string* error) {
  if (setting.empty() || setting == DEFAULT_ZONE) return default_zone();
  if (setting == SYSTEM_ZONE) {
    Zone z = system_zone();
    // The zone may carry the name found in TZ as its setting; this puts back the value that was
    // asked for.
    z.set_setting(std::string(SYSTEM_ZONE));
    return z;
  }
  // Tried before the database, so "UTC" and "GMT" work on machines without zone files.
  if (auto off = fixed_offset(setting)) return Zone::fixed(*off, std::string(setting));
  return database_zone(setting, error);
}

std::string zone_day(const Zone& zone, std::int64_t utc) {
  // At UTC+8, second 57600 becomes 86400 and thus belongs to 1970-01-02.
  const Civil c = civil_from_days(floor_div(utc + zone.offset_at(utc), DAY_SECONDS));
  return fmt::format("{:04d}-{:02d}-{:02d}", c.y, c.m, c.d);
}

ZoneHour zone_hour(const Zone& zone, std::int64_t utc) {
  const std::int64_t local = utc + zone.offset_at(utc);
  const std::int64_t days = floor_div(local, DAY_SECONDS);
  ZoneHour h;
  h.hour = static_cast<int>((local - days * DAY_SECONDS) / 3600);
  // 1970-01-01 was a Thursday (3 counting from Monday as 0).
  h.weekday = static_cast<int>(((days + 3) % 7 + 7) % 7);
  return h;
}

std::string zone_iso(const Zone& zone, double epoch_seconds) {
  // Floor, not a plain cast, which would round times before 1970 towards zero: -0.5 must become
  // -1.
  const auto utc = static_cast<std::int64_t>(std::floor(epoch_seconds));
  const std::int64_t off = zone.offset_at(utc);
  const std::int64_t t = utc + off;
  const std::int64_t days = floor_div(t, DAY_SECONDS);
  const std::int64_t rem = t - days * DAY_SECONDS;
  const Civil c = civil_from_days(days);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", c.y, c.m, c.d, rem / 3600, rem / 60 % 60,
                     rem % 60, offset_text(off));
}

std::int64_t zone_day_start(const Zone& zone, std::int64_t utc) {
  const std::int64_t off = zone.offset_at(utc);
  const std::int64_t midnight_local = floor_div(utc + off, DAY_SECONDS) * DAY_SECONDS;
  // The offset at midnight may differ from the one now (a change during the day).
  std::int64_t guess = midnight_local - off;
  // Looks the offset up again at the first guess. If clocks went from +1 to +2 at 02:00 and it is
  // now noon, the guess is 22:00 UTC, where +1 still holds, and the result becomes 23:00 UTC, the
  // true midnight.
  guess = midnight_local - zone.offset_at(guess);
  return guess;
}

}  // namespace vireon::core
