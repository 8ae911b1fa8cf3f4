// The display zone: the setting's forms, zone files with summer time, the footer rule past the
// files' last change, and the day, hour and ISO texts made from a zone.
#include <gtest/gtest.h>

#include <string>

#include "core/zone.hpp"
#include "platform/env.hpp"

namespace {

using namespace vireon::core;
using vireon::platform::set_env_var;

constexpr std::int64_t H = 3600;

// The tests read the zone files of tests/fixtures/zoneinfo, whatever the machine holds.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_env_var("TZDIR", std::string(VIREON_FIXTURES) + "/zoneinfo");
    set_env_var("TZ", std::nullopt);
  }
  void TearDown() override {
    set_env_var("TZDIR", std::nullopt);
    set_env_var("TZ", std::nullopt);
  }
};

Zone must_load(std::string_view setting) {
  std::string error;
  auto z = load_zone(setting, &error);
  EXPECT_TRUE(z.has_value()) << setting << ": " << error;
  return z ? *z : default_zone();
}

TEST_F(ZoneTest, SettingForms) {
  struct Case {
    const char* setting;
    const char* name;
    std::int64_t offset;  // at 2025-01-15T12:00Z
  };
  const std::int64_t jan = 1736942400;
  const Case cases[] = {
      {"", "UTC+8", 8 * H},
      {"UTC+8", "UTC+8", 8 * H},
      {"UTC", "UTC", 0},
      {"UTC-5", "UTC-5", -5 * H},
      {"UTC+5:45", "UTC+5:45", 5 * H + 45 * 60},
      {"Europe/Berlin", "Europe/Berlin", 1 * H},
      {"America/New_York", "America/New_York", -5 * H},
      {"Asia/Kolkata", "Asia/Kolkata", 5 * H + 30 * 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const Zone z = must_load(c.setting);
    EXPECT_EQ(z.name(), c.name);
    EXPECT_EQ(z.offset_at(jan), c.offset);
  }
  EXPECT_TRUE(must_load("").is_default());
  EXPECT_FALSE(must_load("UTC+08:00").is_default());  // the same offset, but the user's own name
}

TEST_F(ZoneTest, UnknownNamesAreRefusedWithTheName) {
  for (const char* bad : {"Mars/Olympus", "../../etc/passwd", "/etc/localtime", "Europe//Berlin", "UTC+15",
                          "UTC+5:60", "Europe/Berlin\n", "fixtures"}) {
    SCOPED_TRACE(bad);
    std::string error;
    EXPECT_FALSE(load_zone(bad, &error).has_value());
    EXPECT_NE(error.find("zone"), std::string::npos) << error;
  }
  // A file that is no zone file.
  std::string error;
  set_env_var("TZDIR", std::string(VIREON_FIXTURES));
  EXPECT_FALSE(load_zone("README.md", &error).has_value());
  EXPECT_NE(error.find("not a zone file"), std::string::npos) << error;
  // No zone database at all (a Windows machine): names are refused, offsets still work.
  set_env_var("TZDIR", std::string(VIREON_FIXTURES) + "/no-such-folder");
  EXPECT_FALSE(load_zone("Europe/Berlin", &error).has_value());
  EXPECT_NE(error.find("no time zone database"), std::string::npos) << error;
  EXPECT_TRUE(load_zone("UTC-3", &error).has_value());
}

TEST_F(ZoneTest, SystemZoneFollowsTz) {
  set_env_var("TZ", ":Europe/Berlin");
  const Zone z = must_load("system");
  EXPECT_EQ(z.setting(), "system");
  EXPECT_EQ(z.name(), "system (Europe/Berlin)");
  EXPECT_EQ(z.offset_at(1751371200), 2 * H);  // 2025-07-01T12:00Z, summer time
  set_env_var("TZ", "UTC-3");
  EXPECT_EQ(must_load("system").offset_at(1751371200), -3 * H);
  // Without TZ the machine's own zone, whatever it is: a name and an offset within a day.
  set_env_var("TZ", std::nullopt);
  const Zone own = must_load("system");
  EXPECT_EQ(own.name().rfind("system", 0), 0u) << own.name();
  EXPECT_LT(std::abs(own.offset_at(1751371200)), 15 * H);
}

TEST_F(ZoneTest, SummerTimeChangesAndTheRuleAfterTheTable) {
  const Zone berlin = must_load("Europe/Berlin");
  const Zone ny = must_load("America/New_York");
  struct Case {
    const Zone& zone;
    std::int64_t utc;
    const char* iso;
  };
  const Case cases[] = {
      // 2025-03-30: 01:00Z is 03:00 summer time; a second before it 01:59:59 winter time.
      {berlin, 1743296400 - 1, "2025-03-30T01:59:59+01:00"},
      {berlin, 1743296400, "2025-03-30T03:00:00+02:00"},
      // 2025-10-26 01:00Z: back to 02:00 winter time.
      {berlin, 1761440400 - 1, "2025-10-26T02:59:59+02:00"},
      {berlin, 1761440400, "2025-10-26T02:00:00+01:00"},
      {ny, 1741503600, "2025-03-09T03:00:00-04:00"},  // 07:00Z on 2025-03-09
      // Long after the files' table ends, the footer's rule: 2070-07-01T12:00Z and 2070-01-01.
      {berlin, 3171441600, "2070-07-01T14:00:00+02:00"},
      {ny, 3155803200, "2070-01-01T07:00:00-05:00"},
      // Before the first change the zone's local mean time.
      {berlin, -3000000000, "1874-12-07T19:33:28+00:53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iso);
    EXPECT_EQ(zone_iso(c.zone, static_cast<double>(c.utc)), c.iso);
  }
}

TEST_F(ZoneTest, DaysHoursAndMidnights) {
  const Zone ny = must_load("America/New_York");
  const Zone india = must_load("Asia/Kolkata");
  // 2025-01-01T20:00Z: Jan 2 in UTC+8 (04:00, Thursday), Jan 1 in New York (15:00, Wednesday).
  const std::int64_t t = 1735761600;
  EXPECT_EQ(zone_day(default_zone(), t), "2025-01-02");
  EXPECT_EQ(zone_day(ny, t), "2025-01-01");
  EXPECT_EQ(zone_hour(default_zone(), t).hour, 4);
  EXPECT_EQ(zone_hour(default_zone(), t).weekday, 3);
  EXPECT_EQ(zone_hour(ny, t).hour, 15);
  EXPECT_EQ(zone_hour(ny, t).weekday, 2);
  EXPECT_EQ(zone_hour(india, t).hour, 1);  // 01:30 on Jan 2
  EXPECT_EQ(zone_iso(ny, static_cast<double>(zone_day_start(ny, t))), "2025-01-01T00:00:00-05:00");
  // The day of a summer-time change starts at the old offset.
  EXPECT_EQ(zone_iso(ny, static_cast<double>(zone_day_start(ny, 1741521600))), "2025-03-09T00:00:00-05:00");
}

TEST(ZoneFile, DamagedFilesAreRefused) {
  EXPECT_FALSE(Zone::from_tzif("", "x").has_value());
  EXPECT_FALSE(Zone::from_tzif("TZif2", "x").has_value());
  std::string header(44, '\0');
  header.replace(0, 5, "TZif2");
  header[35] = 5;  // five transitions, but no data follows
  EXPECT_FALSE(Zone::from_tzif(header, "x").has_value());
}

}  // namespace
