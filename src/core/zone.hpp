#pragma once
// The display zone: the zone whose days and hours the payload, the page and the report use. A
// fixed offset ("UTC+8", the default, "UTC", "UTC-5:30"), the machine's own zone ("system") or a
// zone of the tz database by name ("Europe/Berlin"), read from the system's zoneinfo files where
// they exist. Where the machine has no zone database (Windows), the system zone follows the C
// library's local time and names of the database are refused with a clear error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireon::core {

// The setting's value for the default zone, and for the machine's zone.
inline constexpr std::string_view DEFAULT_ZONE = "UTC+8";
inline constexpr std::string_view SYSTEM_ZONE = "system";

class Zone {
 public:
  // A fixed offset east of UTC, in seconds, named `name`.
  static Zone fixed(std::int64_t offset_seconds, std::string name);
  // The zone a TZif file (versions 1 to 4) describes; nullopt when `bytes` is no such file.
  static std::optional<Zone> from_tzif(std::string_view bytes, std::string name);
  // The machine's zone through the platform's local time, for machines without zoneinfo files.
  static Zone local(std::string name);

  // Seconds east of UTC at the UTC second `utc`.
  std::int64_t offset_at(std::int64_t utc) const;
  // The name the labels show: "UTC+8", "Europe/Berlin", "system (Asia/Tokyo)".
  const std::string& name() const { return name_; }
  // The setting's value this zone was made from ("UTC+8", "system", "Europe/Berlin").
  const std::string& setting() const { return setting_; }
  void set_setting(std::string s) { setting_ = std::move(s); }
  void set_name(std::string s) { name_ = std::move(s); }
  // True for the default fixed UTC+8, whose days are the records' stored dates.
  bool is_default() const;

 private:
  enum class Kind : std::uint8_t { fixed, table, local };
  struct Rule;  // the POSIX TZ rule of a TZif footer, for times after the last transition
  Kind kind_ = Kind::fixed;
  std::int64_t fixed_ = 0;
  std::vector<std::int64_t> at_;      // transition times, ascending
  std::vector<std::int64_t> after_;   // the offset from each transition on
  std::int64_t before_ = 0;           // the offset before the first transition
  std::shared_ptr<const Rule> rule_;  // may be null
  std::string name_;
  std::string setting_;
};

// The zone a setting names: "" or "UTC+8" the default; "system"; "UTC", "UTC+H", "UTC-H:MM"
// (within ±14 h); else a name of the tz database. nullopt with `error` set when the name is not
// a zone this machine knows.
std::optional<Zone> load_zone(std::string_view setting, std::string* error = nullptr);

// The default zone (fixed UTC+8).
const Zone& default_zone();

// The day (YYYY-MM-DD) of the UTC second `utc` in `zone`.
std::string zone_day(const Zone& zone, std::int64_t utc);
// The local hour (0..23) and weekday (0 Monday .. 6 Sunday) of `utc` in `zone`.
struct ZoneHour {
  int hour = 0;
  int weekday = 0;
};
ZoneHour zone_hour(const Zone& zone, std::int64_t utc);
// The moment in `zone`, ISO 8601 to whole seconds with its offset: 2025-01-31T14:05:09+08:00.
std::string zone_iso(const Zone& zone, double epoch_seconds);
// The UTC second at which the local day of `utc` in `zone` began (the local midnight).
std::int64_t zone_day_start(const Zone& zone, std::int64_t utc);

}  // namespace vireon::core
