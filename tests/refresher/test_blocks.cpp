// 5-hour blocks, weekly windows and the limits' payload members.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.hpp"
#include "refresher/blocks.hpp"

namespace {

using namespace vireon::refresher;
using vireon::collect::RateLimit;
using vireon::core::Json;

// 2025-03-03T00:00:00Z, a Monday (08:00 in UTC+8).
constexpr std::int64_t MON = 1740960000;
constexpr std::int64_t H = 3600;
constexpr std::int64_t M = 60;

struct Rec {
  const char* agent;
  std::int64_t ts;
  std::int64_t tokens;
};

struct Want {
  std::int64_t start;
  std::int64_t tokens;
  std::int64_t requests;
};

TEST(Blocks, Cases) {
  struct Case {
    const char* name;
    std::vector<Rec> recs;
    Family family;
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"one record starts a block on its hour",
       {{"codex", MON + 10 * H + 30 * M, 5}},
       Family::codex,
       {{MON + 10 * H, 5, 1}}},
      // 10:00 opens [10:00, 15:00): 14:59:59 is inside, 15:00 exactly is not.
      {"a gap of exactly five hours",
       {{"codex", MON + 10 * H, 1}, {"codex", MON + 15 * H - 1, 2}, {"codex", MON + 15 * H, 4}},
       Family::codex,
       {{MON + 10 * H, 3, 2}, {MON + 15 * H, 4, 1}}},
      // 10:30 opens [10:00, 15:00); 15:20 is outside and opens 15:00, though less than five hours
      // after the first record.
      {"the next block starts on the hour of the first record outside",
       {{"codex", MON + 10 * H + 30 * M, 1}, {"codex", MON + 15 * H + 20 * M, 2}},
       Family::codex,
       {{MON + 10 * H, 1, 1}, {MON + 15 * H, 2, 1}}},
      // 23:00 and 01:00 in UTC+8 (15:00Z, 17:00Z): one block across the day's end; 20:00Z opens
      // the next.
      {"records across midnight",
       {{"claude-code", MON + 15 * H, 1}, {"claude-code", MON + 17 * H, 2}, {"claude-code", MON + 20 * H, 4}},
       Family::claude,
       {{MON + 15 * H, 3, 2}, {MON + 20 * H, 4, 1}}},
      {"records of unknown time are left out",
       {{"codex", 0, 100}, {"codex", MON, 1}},
       Family::codex,
       {{MON, 1, 1}}},
      {"records out of order",
       {{"codex", MON + 3 * H, 2}, {"codex", MON, 1}, {"codex", MON + 6 * H, 4}},
       Family::codex,
       {{MON, 3, 2}, {MON + 6 * H, 4, 1}}},
      // Families apart: Codex's record does not extend Claude's block, and the other tools share one.
      {"families apart: claude",
       {{"claude-code", MON, 1},
        {"codex", MON + 4 * H, 2},
        {"gemini-cli", MON + 5 * H, 4},
        {"opencode", MON + 6 * H, 8}},
       Family::claude,
       {{MON, 1, 1}}},
      {"families apart: others together",
       {{"claude-code", MON, 1},
        {"codex", MON + 4 * H, 2},
        {"gemini-cli", MON + 5 * H, 4},
        {"opencode", MON + 6 * H, 8}},
       Family::other,
       {{MON + 5 * H, 12, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimedUsage usage(MON + 100 * H);
    for (const Rec& r : c.recs) usage.add(r.agent, r.ts, r.tokens, 0.5);
    const std::vector<Block> got = five_hour_blocks(usage, c.family);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.want[i].start) << i;
      EXPECT_EQ(got[i].end, c.want[i].start + 5 * H) << i;
      EXPECT_EQ(got[i].sums.tokens, c.want[i].tokens) << i;
      EXPECT_EQ(got[i].sums.requests, c.want[i].requests) << i;
      EXPECT_DOUBLE_EQ(got[i].sums.cost, 0.5 * static_cast<double>(c.want[i].requests)) << i;
    }
  }
}

TEST(Blocks, PayloadWithAnOpenBlockAndWeeklyWindows) {
  // Now is 12:00Z; Codex's block opened at 10:00 (records 10:15 and 11:30), Claude's ended at
  // 05:00 after a block at 00:00; a Claude block eight days ago is no longer recent.
  const std::int64_t now = MON + 12 * H;
  TimedUsage usage(static_cast<double>(now));
  usage.add("claude-code", MON - 8 * 24 * H, 7, 0);
  usage.add("claude-code", MON + 20 * M, 100, 1.0);
  usage.add("codex", MON + 10 * H + 15 * M, 1000, 2.0);
  usage.add("codex", MON + 11 * H + 30 * M, 3000, 2.0);
  // Codex says its week resets in two days; Claude has no figure, so its week starts on Monday
  // 00:00 in UTC+8, which is 16:00Z on Sunday.
  const std::vector<RateLimit> limits = {{"codex", "weekly", 10080, 30, now + 2 * 24 * H, now - M}};
  const Json b = blocks_json(usage, limits);
  EXPECT_EQ(b["block_hours"], 5);
  ASSERT_EQ(b["rows"].size(), 2u) << b.dump();
  EXPECT_EQ(b["rows"][0]["agent"], "claude-code");
  EXPECT_EQ(b["rows"][0]["start"], "2025-03-03T08:00:00+08:00");
  EXPECT_EQ(b["rows"][0]["end"], "2025-03-03T13:00:00+08:00");
  EXPECT_EQ(b["rows"][0]["active"], false);
  EXPECT_EQ(b["rows"][1]["agent"], "codex");
  EXPECT_EQ(b["rows"][1]["start"], "2025-03-03T18:00:00+08:00");
  EXPECT_EQ(b["rows"][1]["tokens"], 4000);
  EXPECT_EQ(b["rows"][1]["active"], true);

  ASSERT_EQ(b["active"].size(), 1u);
  const Json& a = b["active"][0];
  EXPECT_EQ(a["agent"], "codex");
  EXPECT_EQ(a["elapsed_minutes"], 120);
  EXPECT_EQ(a["remaining_minutes"], 180);
  EXPECT_DOUBLE_EQ(a["tokens_per_hour"].get<double>(), 2000);
  EXPECT_DOUBLE_EQ(a["cost_per_hour"].get<double>(), 2);
  EXPECT_EQ(a["projected_tokens"], 10000);
  EXPECT_DOUBLE_EQ(a["projected_cost"].get<double>(), 10);
  EXPECT_EQ(a["last_at"], "2025-03-03T19:30:00+08:00");

  ASSERT_EQ(b["weekly"].size(), 2u);
  EXPECT_EQ(b["weekly"][0]["agent"], "claude-code");
  EXPECT_EQ(b["weekly"][0]["start"], "2025-03-03T00:00:00+08:00");
  EXPECT_EQ(b["weekly"][0]["from_tool"], false);
  EXPECT_EQ(b["weekly"][0]["tokens"], 100);
  EXPECT_EQ(b["weekly"][1]["agent"], "codex");
  EXPECT_EQ(b["weekly"][1]["end"], vireon::core::cst_iso(static_cast<double>(now + 2 * 24 * H)));
  EXPECT_EQ(b["weekly"][1]["from_tool"], true);
  EXPECT_EQ(b["weekly"][1]["tokens"], 4000);

  // A weekly reset already past is no window any more: back to Monday.
  const std::vector<RateLimit> stale = {{"codex", "weekly", 10080, 30, now - H, now - 2 * H}};
  EXPECT_EQ(weekly_window(Family::codex, stale, now).from_tool, false);
  EXPECT_EQ(weekly_window(Family::codex, stale, now).start, MON - 8 * H);
}

TEST(Limits, ExpiredOnceTheResetHasPassed) {
  const std::int64_t now = MON;
  const std::vector<RateLimit> limits = {
      {"codex", "5h", 300, 12.5, now + 60, now - 60},  // current
      {"codex", "weekly", 10080, 30, now, now - H},    // reset this very second
      {"codex", "60m", 60, 1, 0, now - 2 * H},         // no reset, a whole window ago
      {"codex", "5h", 0, 1, 0, 0},                     // nothing to judge by
  };
  const Json j = limits_json(limits, now);
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0], Json::parse(R"({"agent":"codex","window":"5h","window_minutes":300,"used_percent":12.5,
      "resets_at":"2025-03-03T08:01:00+08:00","seen_at":"2025-03-03T07:59:00+08:00","expired":false})"));
  EXPECT_EQ(j[1]["expired"], true);
  EXPECT_EQ(j[2]["expired"], true);
  EXPECT_EQ(j[2]["resets_at"], nullptr);
  EXPECT_EQ(j[3]["expired"], false);
  EXPECT_EQ(j[3]["window_minutes"], nullptr);
  EXPECT_EQ(j[3]["seen_at"], nullptr);
}

}  // namespace
