// Codex's rate limits: the last report of each window in a log, and the latest across the newest
// logs of the home.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "collect/scanners/scanners.hpp"
#include "tests/support/fixture_home.hpp"

namespace vp = vireon::collect;
namespace fs = std::filesystem;
using vireon::testing::FixtureHome;

namespace {

// 2025-03-02T01:00:00Z and an hour later.
constexpr std::int64_t T1 = 1740877200;
constexpr std::int64_t T2 = T1 + 3600;

std::string event(const std::string& ts, const std::string& info, const std::string& limits) {
  return R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"token_count","info":)" + info +
         R"(,"rate_limits":)" + limits + "}}\n";
}

constexpr const char* USAGE =
    R"({"total_token_usage":{"input_tokens":10,"output_tokens":1,"total_tokens":11}})";

std::string window(double used, int minutes, const std::string& reset) {
  return R"({"used_percent":)" + std::to_string(used) + R"(,"window_minutes":)" + std::to_string(minutes) +
         "," + reset + "}";
}

TEST(CodexLimits, LastReportOfEachWindowInALog) {
  FixtureHome h;
  const std::string both = R"({"primary":)" + window(12, 300, R"("resets_at":1740880000)") +
                           R"(,"secondary":)" + window(30, 10080, R"("resets_at":1741305600)") + "}";
  // A later event without usage (info null) carries newer figures for the 5-hour window only; an
  // older writer's resets_in_seconds counts from the line's time; a window of another length is
  // named by its minutes; a window without used_percent, and rate limits outside a token_count
  // event, are not reports.
  const std::string text =
      event("2025-03-02T01:00:00Z", USAGE, both) +
      event("2025-03-02T02:00:00Z", "null",
            R"({"primary":)" + window(40.5, 300, R"("resets_in_seconds":600)") + R"(,"tertiary":)" +
                window(5, 60, R"("resets_at":1740890000)") + R"(,"quaternary":{"window_minutes":30}})") +
      R"({"timestamp":"2025-03-02T03:00:00Z","type":"event_msg","payload":{"type":"agent_message","rate_limits":)" +
      both + "}}\n" + "not json\n";
  const auto got = vp::codex_file_limits(h.write("rollout.jsonl", text));
  const std::vector<vp::RateLimit> want = {
      {"codex", "5h", 300, 40.5, T2 + 600, T2},
      {"codex", "weekly", 10080, 30, 1741305600, T1},
      {"codex", "60m", 60, 5, 1740890000, T2},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].window);
    EXPECT_EQ(got[i], want[i]);
  }
  // Without window lengths the member names the window; a reset past any date is none.
  const auto bare = vp::codex_file_limits(
      h.write("bare.jsonl",
              event("2025-03-02T01:00:00Z", "null",
                    R"({"primary":{"used_percent":1},"secondary":{"used_percent":2,"resets_at":1e300}})")));
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0].window, "5h");
  EXPECT_EQ(bare[0].window_minutes, 0);
  EXPECT_EQ(bare[0].resets_at, 0);
  EXPECT_EQ(bare[1].window, "weekly");
  EXPECT_EQ(bare[1].resets_at, 0);  // past any date: unknown
}

TEST(CodexLimits, LatestAcrossTheNewestLogs) {
  FixtureHome h;
  EXPECT_TRUE(vp::codex_limits().empty());  // no Codex folder at all
  const auto at = [](std::int64_t epoch) {
    return fs::file_time_type::clock::now() +
           std::chrono::seconds(epoch - std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  };
  // The older log reports both windows; the newer (an archived session written later) only the
  // 5-hour one, later: the 5-hour figure comes from it, the weekly one from the older log.
  const fs::path older = h.write(".codex/sessions/2025/03/02/rollout-a.jsonl",
                                 event("2025-03-02T01:00:00Z", USAGE,
                                       R"({"primary":)" + window(10, 300, R"("resets_at":1)") +
                                           R"(,"secondary":)" + window(20, 10080, R"("resets_at":2)") + "}"));
  const fs::path newer = h.write(
      ".codex/archived_sessions/rollout-b.jsonl",
      event("2025-03-02T02:00:00Z", "null", R"({"primary":)" + window(50, 300, R"("resets_at":3)") + "}"));
  fs::last_write_time(older, at(T1 + 5));
  fs::last_write_time(newer, at(T2 + 5));
  const auto got = vp::codex_limits();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (vp::RateLimit{"codex", "5h", 300, 50, 3, T2}));
  EXPECT_EQ(got[1], (vp::RateLimit{"codex", "weekly", 10080, 20, 2, T1}));
}

}  // namespace
