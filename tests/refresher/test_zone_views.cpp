// The display zone in a build: days and hours of the payload follow it, the payload names it, and
// the projects and hours rows add up to the matrix.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "platform/env.hpp"
#include "refresher/blocks.hpp"
#include "refresher/build.hpp"
#include "refresher/store.hpp"
#include "refresher/usage_views.hpp"
#include "tests/refresher/fakes.hpp"

namespace vireon::refresher {
namespace {

using testing::FakePrices;
using testing::rec;

constexpr std::int64_t H = 3600;
constexpr std::int64_t JAN1_20Z = 1735761600;  // 2025-01-01T20:00Z: Jan 2 04:00 in UTC+8

R timed(std::string agent, std::string date, std::string session, std::int64_t ts, std::string project,
        std::int64_t tokens) {
  R r = rec(std::move(agent), std::move(date), std::move(session), "m", tokens);
  r.ts = ts;
  r.project = std::move(project);
  return r;
}

class ZoneBuild : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_env_var("TZDIR", std::string(VIREON_FIXTURES) + "/zoneinfo"); }
  void TearDown() override { platform::set_env_var("TZDIR", std::nullopt); }

  Json build_in(const std::string& zone, double now = JAN1_20Z + 10 * H) {
    BuildDeps d;
    d.run_all_sources = [this](int, const ProgressFn*) {
      RunResult out;
      out.records = records;
      return out;
    };
    d.pricing = prices.pricing();
    d.wall = [now] { return now; };
    d.mono = [] { return 0.0; };
    d.display_zone = [zone] { return zone; };
    return build(d, nullptr);
  }

  FakePrices prices{{{"m", 1e-6}}, {}};
  // Dates as the scanners store them (UTC+8); one record of unknown time keeps its date.
  std::vector<R> records = {
      timed("claude-code", "2025-01-02", "s1", JAN1_20Z, "/w/app", 100),
      timed("claude-code", "2025-01-02", "s1", JAN1_20Z + H + 600, "/w/lib", 7),
      timed("claude-code", "2025-01-02", "s2", JAN1_20Z + 7 * H, "/w/app", 30),
      timed("codex", "2024-12-31", "s3", 0, "", 50),
  };
};

// {date: tokens} of a list of rows.
std::map<std::string, std::int64_t> by_date(const Json& rows) {
  std::map<std::string, std::int64_t> out;
  for (const Json& r : rows) out[r["date"].get<std::string>()] += r["tokens"].get<std::int64_t>();
  return out;
}

TEST_F(ZoneBuild, DaysAndHoursFollowTheZone) {
  struct HourRow {
    const char* date;
    int hour, weekday;
    std::int64_t tokens;
  };
  struct Case {
    const char* zone;
    const char* zone_name;
    const char* generated_at;
    std::map<std::string, std::int64_t> days;
    std::vector<HourRow> hours;
  };
  const Case cases[] = {
      {"UTC+8",
       "UTC+8",
       "2025-01-02T14:00:00+08:00",
       {{"2024-12-31", 50}, {"2025-01-02", 137}},
       {{"2025-01-02", 4, 3, 100}, {"2025-01-02", 5, 3, 7}, {"2025-01-02", 11, 3, 30}}},
      {"America/New_York",
       "America/New_York",
       "2025-01-02T01:00:00-05:00",
       {{"2024-12-31", 50}, {"2025-01-01", 137}},
       {{"2025-01-01", 15, 2, 100}, {"2025-01-01", 16, 2, 7}, {"2025-01-01", 22, 2, 30}}},
      // 03:00Z on Jan 2 is 08:30 in India: the third record moves to Jan 2.
      {"Asia/Kolkata",
       "Asia/Kolkata",
       "2025-01-02T11:30:00+05:30",
       {{"2024-12-31", 50}, {"2025-01-02", 137}},
       {{"2025-01-02", 1, 3, 100}, {"2025-01-02", 2, 3, 7}, {"2025-01-02", 8, 3, 30}}},
      // A name the machine does not know builds in the default zone.
      {"Mars/Olympus",
       "UTC+8",
       "2025-01-02T14:00:00+08:00",
       {{"2024-12-31", 50}, {"2025-01-02", 137}},
       {{"2025-01-02", 4, 3, 100}, {"2025-01-02", 5, 3, 7}, {"2025-01-02", 11, 3, 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    const Json p = build_in(c.zone);
    EXPECT_EQ(p["zone"]["name"], c.zone_name);
    EXPECT_EQ(p["generated_at"], c.generated_at);
    EXPECT_EQ(by_date(p["matrix"]), c.days);
    EXPECT_EQ(by_date(p["projects"]), c.days);
    EXPECT_EQ(p["range"]["min"], c.days.begin()->first);
    // The record of unknown time has no hour.
    ASSERT_EQ(p["hours"].size(), c.hours.size()) << p["hours"].dump();
    for (std::size_t i = 0; i < c.hours.size(); ++i) {
      const Json& h = p["hours"][i];
      EXPECT_EQ(h["date"], c.hours[i].date) << i;
      EXPECT_EQ(h["hour"], c.hours[i].hour) << i;
      EXPECT_EQ(h["weekday"], c.hours[i].weekday) << i;
      EXPECT_EQ(h["tokens"], c.hours[i].tokens) << i;
      EXPECT_EQ(h["agent"], "claude-code") << i;
      EXPECT_EQ(h["model"], "m") << i;
    }
  }
}

TEST_F(ZoneBuild, ProjectsSumToTheMatrix) {
  const Json p = build_in("Europe/Berlin");
  std::map<std::string, std::int64_t> tokens;
  std::map<std::string, std::set<std::string>> sessions;
  std::map<std::string, Json> last;
  for (const Json& r : p["projects"]) {
    const std::string name = r["project"];
    tokens[name] += r["tokens"].get<std::int64_t>();
    for (const Json& s : r["sessions"]) sessions[name].insert(s.get<std::string>());
    last[name] = r["last_active"];
  }
  EXPECT_EQ(tokens, (std::map<std::string, std::int64_t>{{"/w/app", 130}, {"/w/lib", 7}, {"unknown", 50}}));
  EXPECT_EQ(sessions["/w/app"], (std::set<std::string>{"s1", "s2"}));
  EXPECT_EQ(last["/w/lib"], "2025-01-01T22:10:00+01:00");
  EXPECT_EQ(last["unknown"], nullptr);
  std::int64_t sum = 0;
  for (const auto& [name, t] : tokens) sum += t;
  EXPECT_EQ(sum, p["kpi_all"]["tokens"]);
}

// Blocks count whole UTC hours, so a change of summer time in the display zone neither stretches
// nor shortens them; their texts carry the offset in force at each end, and the week runs from
// Monday 00:00 to the next Monday 00:00 of the zone.
TEST_F(ZoneBuild, BlocksAcrossASummerTimeChangeAndStillOpen) {
  const std::int64_t change = 1743296400;  // 2025-03-30T01:00Z, Berlin goes to summer time
  records = {timed("claude-code", "2025-03-30", "s", change - 30 * 60, "/w", 10),
             timed("claude-code", "2025-03-30", "s", change + 90 * 60, "/w", 20)};
  const Json p = build_in("Europe/Berlin", static_cast<double>(change + 2 * H));
  ASSERT_EQ(p["blocks"]["active"].size(), 1u) << p["blocks"].dump();
  const Json& a = p["blocks"]["active"][0];
  EXPECT_EQ(a["start"], "2025-03-30T01:00:00+01:00");
  EXPECT_EQ(a["end"], "2025-03-30T07:00:00+02:00");
  EXPECT_EQ(a["tokens"], 30);
  EXPECT_EQ(a["elapsed_minutes"], 180);
  EXPECT_EQ(a["remaining_minutes"], 120);
  const Json& w = p["blocks"]["weekly"][0];
  EXPECT_EQ(w["start"], "2025-03-24T00:00:00+01:00");
  EXPECT_EQ(w["end"], "2025-03-31T00:00:00+02:00");
  // The days: 00:30 CET and 04:30 CEST, both on the 30th.
  EXPECT_EQ(p["hours"][0]["hour"], 1);
  EXPECT_EQ(p["hours"][1]["hour"], 4);
  EXPECT_EQ(p["hours"][1]["weekday"], 6);
}

TEST(PayloadToday, TheDayOfThePayloadsZone) {
  // 2025-01-01T20:00Z: Jan 2 in UTC+8, Jan 1 in New York.
  EXPECT_EQ(payload_today(Json::object(), JAN1_20Z), "2025-01-02");
  EXPECT_EQ(payload_today(Json{{"zone", {{"offset_minutes", -300}}}}, JAN1_20Z), "2025-01-01");
  EXPECT_EQ(payload_today(Json{{"zone", {{"offset_minutes", "x"}}}}, JAN1_20Z), "2025-01-02");
}

TEST_F(ZoneBuild, TheSettingAcceptsKnownZonesAndRefusesOthersClearly) {
  EXPECT_EQ(Settings{}.display_zone, "UTC+8");
  EXPECT_FALSE(settings_json(Settings{}).contains("display_zone"));  // the default is not written
  for (const char* good : {"UTC+8", "system", "Europe/Berlin", "UTC-3:30"}) {
    SCOPED_TRACE(good);
    const SettingsChange c = settings_change(Json{{"display_zone", good}});
    EXPECT_FALSE(c.zone_error.has_value()) << *c.zone_error;
    const Settings s = apply_change(Settings{}, c);
    EXPECT_EQ(s.display_zone, good);
    // As the file holds it.
    EXPECT_EQ(apply_change(Settings{}, settings_change(settings_json(s))).display_zone, good);
  }
  for (const Json& bad : {Json("Mars/Olympus"), Json(""), Json(8), Json("../passwd")}) {
    SCOPED_TRACE(bad.dump());
    const SettingsChange c = settings_change(Json{{"display_zone", bad}, {"refresh_minutes", 9}});
    ASSERT_TRUE(c.zone_error.has_value());
    EXPECT_NE(c.zone_error->find("时区"), std::string::npos) << *c.zone_error;
    // The zone stays as it was; the other members still apply (a settings file keeps them).
    const Settings s = apply_change(Settings{}, c);
    EXPECT_EQ(s.display_zone, "UTC+8");
    EXPECT_EQ(s.refresh_minutes, 9);
  }
}

}  // namespace
}  // namespace vireon::refresher
