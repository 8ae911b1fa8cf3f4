// `vireon-report statusline` on Claude Code's standard input: the line names the model, today's
// figures and the open block from the last build on disk, shows the limits it was handed (in
// Claude Code's shape and in Codex's) and keeps them in the history for the next build.
#include "report/statusline.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"
#include "history/history.hpp"
#include "tests/support/fixture_home.hpp"

namespace {

namespace fs = std::filesystem;
using vireon::core::Json;
namespace report = vireon::report;

// What Claude Code hands a status line command, with the account's windows.
constexpr const char* CLAUDE_INPUT = R"({
  "hook_event_name": "Status", "session_id": "abc123", "transcript_path": "/tmp/t.jsonl",
  "cwd": "/home/dev/app", "model": {"id": "claude-opus-4-1", "display_name": "Opus"},
  "workspace": {"current_dir": "/home/dev/app", "project_dir": "/home/dev/app"},
  "version": "1.0.80", "cost": {"total_cost_usd": 0.42, "total_duration_ms": 45000},
  "rate_limits": {"five_hour": {"used_percentage": 42.5, "resets_at": RESET5},
                  "seven_day": {"used_percentage": 18, "resets_at": "2099-01-01T00:00:00Z"}}
})";

// RESET5 stands unquoted in CLAUDE_INPUT, so the text is not valid JSON until this puts a bare
// number in its place. The 6 is the length of that word and must change with it.
std::string input_with_reset(std::int64_t reset) {
  std::string s = CLAUDE_INPUT;
  s.replace(s.find("RESET5"), 6, std::to_string(reset));
  return s;
}

TEST(Statusline, ReadsBothShapesOfLimits) {
  // A fixed time passed in by hand keeps every expected reset independent of the real clock.
  const std::int64_t now = 1'800'000'000;
  const auto claude = report::statusline_limits(Json::parse(input_with_reset(now + 3600)), now);
  ASSERT_EQ(claude.size(), 2u);
  EXPECT_EQ(claude[0].agent, "claude-code");
  EXPECT_EQ(claude[0].window, "5h");
  EXPECT_EQ(claude[0].window_minutes, 300);
  EXPECT_DOUBLE_EQ(claude[0].used_percent, 42.5);
  EXPECT_EQ(claude[0].resets_at, now + 3600);
  EXPECT_EQ(claude[0].seen_at, now);
  EXPECT_EQ(claude[1].window, "weekly");
  // This window gives its reset as text while the five-hour one gives a number, so one input
  // covers both forms: 2099-01-01T00:00:00Z is 4070908800 seconds.
  EXPECT_EQ(claude[1].resets_at, 4070908800);  // the ISO text

  // These windows are named by rank, so their length has to come from window_minutes. The second
  // has no resets_at and is still kept.
  const auto codex = report::statusline_limits(
      Json::parse(
          R"({"rate_limits": {"primary": {"used_percent": 12, "window_minutes": 300, "resets_at": 1800003600000},
                      "secondary": {"used_percent": 30, "window_minutes": 10080}}})"),
      now);
  ASSERT_EQ(codex.size(), 2u);
  EXPECT_EQ(codex[0].resets_at, 1800003600);  // milliseconds read as such
  // 10080 minutes are 7 * 24 * 60, hence weekly.
  EXPECT_EQ(codex[1].window, "weekly");

  // Older versions send none; damaged members are left out, never guessed.
  for (const char* text :
       {R"({"model": {"id": "x"}})", R"({"rate_limits": {"five_hour": {"used_percentage": "a"}}})",
        R"({"rate_limits": [1]})", "[]", "null"}) {
    EXPECT_TRUE(report::statusline_limits(Json::parse(text), now).empty()) << text;
  }
}

// Figures are drawn from a snapshot built in memory, then joined with the limits of an input.
// Times in the expected line are in +08:00, like those of the snapshot.
TEST(Statusline, LineFromTheLastBuild) {
  const std::int64_t now = vireon::core::parse_iso("2025-03-02T12:00:00+08:00").value();
  Json data = {{"matrix",
                {{{"date", "2025-03-02"}, {"tokens", 1200000}, {"cost", 3.5}},
                 {{"date", "2025-03-02"}, {"tokens", 34000}, {"cost", nullptr}},
                 {{"date", "2025-03-01"}, {"tokens", 999}, {"cost", 9.0}}}},
               {"blocks",
                {{"active",
                  {{{"agent", "claude-code"},
                    {"start", "2025-03-02T10:00:00+08:00"},
                    {"end", "2025-03-02T15:00:00+08:00"},
                    {"tokens", 412000},
                    {"cost", 1.2}}}}}},
               {"limits",
                {{{"agent", "codex"},
                  {"window", "5h"},
                  {"used_percent", 30.0},
                  {"resets_at", nullptr},
                  {"expired", false}},
                 {{"agent", "codex"}, {"window", "weekly"}, {"used_percent", 5.0}, {"expired", true}}}}};
  const Json snapshot = {{"fmt", 1}, {"built_at", "2025-03-02T11:59:00+08:00"}, {"data", data}};
  const report::StatusFigures f = report::status_figures(snapshot.dump(), "2025-03-02");
  ASSERT_TRUE(f.found);
  // Only rows dated today are summed: 1200000 + 34000 = 1234000, and the 999 of the day before
  // stays out. The null cost adds nothing, which leaves 3.5.
  EXPECT_DOUBLE_EQ(f.today_tokens, 1234000);
  EXPECT_DOUBLE_EQ(f.today_cost, 3.5);

  // 5400 seconds after 12:00 is 13:30, the reset time expected in the line below.
  const Json input = Json::parse(input_with_reset(now + 5400));
  const std::string line = report::statusline_text(input, f, report::statusline_limits(input, now), now);
  // The block ends at 15:00, three hours after now. The first two limits come from the input and
  // the codex one from the snapshot; its null reset gives no time in brackets, and the expired
  // weekly window is left out.
  EXPECT_EQ(line,
            "Opus | 今日 1.23M tok $3.50 | 块 412K $1.20 剩 3h00m | 5h 42.5% (13:30重置) · 周 18% (01-01 "
            "08:00重置) · codex 5h 30%")
      << line;

  // No build on disk, no input: still one line that says so.
  EXPECT_EQ(report::statusline_text(Json(), report::status_figures("", "2025-03-02"), {}, now),
            "暂无构建数据（先启动 vireon）");
}

TEST(Statusline, CommandKeepsTheLimitsInTheHistory) {
  vireon::testing::FixtureHome home;
  // The command takes no time argument, so the test uses the real clock and dates the matrix row
  // from the same value; a fixed date would not count as today.
  const std::int64_t now = static_cast<std::int64_t>(vireon::core::wall_seconds());
  const fs::path state = vireon::core::state_dir();
  fs::create_directories(state);
  Json data = {{"matrix", {{{"date", vireon::core::to_date(now)}, {"tokens", 2500}, {"cost", 0.25}}}}};
  // The temporary stream closes at the end of this statement, so the snapshot is fully on disk
  // before the command reads it.
  std::ofstream(state / "last-build.json") << Json{{"fmt", 1}, {"built_at", "x"}, {"data", data}}.dump();

  std::istringstream in(input_with_reset(now + 3600));
  std::ostringstream out, err;
  ASSERT_EQ(report::statusline_command({"statusline"}, in, out, err), 0) << err.str();
  // rfind with position 0 is a prefix test. It stops at the bracket because the reset time after
  // it depends on when the test runs. The snapshot has no blocks, so no block part appears.
  EXPECT_EQ(out.str().rfind("Opus | 今日 2.5K tok $0.25 | 5h 42.5% (", 0), 0u) << out.str();
  EXPECT_EQ(out.str().back(), '\n');
  const auto kept = vireon::history::default_store().limits();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].agent, "claude-code");
  EXPECT_DOUBLE_EQ(kept[0].used_percent, 42.5);

  // Unreadable input is not an error for the command: it still returns 0 and prints the figures,
  // without a model name at the front.
  std::istringstream bad("{not json");
  std::ostringstream out2;
  EXPECT_EQ(report::statusline_command({"statusline"}, bad, out2, err), 0);
  // The limits kept before still show when an input carries none.
  EXPECT_EQ(out2.str().rfind("今日 2.5K tok $0.25 | 5h 42.5% (", 0), 0u) << out2.str();
  // An unknown option, unlike bad input, is refused with exit code 2.
  EXPECT_EQ(report::statusline_command({"statusline", "--bogus"}, bad, out2, err), 2);
}

}  // namespace
