// The tools inside WSL distributions: a running distribution's home read with the Linux places, each
// tool a job of its own named with its distribution, records keeping their tool's agent; a stopped
// one skipped with its note; records two homes share folded only where the key names the record.
// The distributions are given here as the platform lists them (the Windows listing itself, with
// its stand-ins, is tested through the whole build in tests/refresher/test_wsl_build.cpp).
#include "collect/run/wsl.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "collect/cache/cached_scan.hpp"
#include "collect/cache/scan_cache.hpp"
#include "core/paths.hpp"
#include "tests/support/fixture_home.hpp"

namespace vc = vireon::collect;
namespace fs = std::filesystem;
namespace vt = vireon::testing;
using vc::Json;

namespace {

const fs::path FIXTURES = VIREON_FIXTURES;

void copy_home(const std::string& fixture, const fs::path& home) {
  fs::create_directories(home);
  fs::copy(FIXTURES / fixture / "home", home,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

std::map<std::string, int> per_agent(const std::vector<vc::R>& records) {
  std::map<std::string, int> n;
  for (const vc::R& r : records) ++n[r.agent];
  return n;
}

std::vector<std::string> names_of(const std::vector<vc::Job>& jobs) {
  std::vector<std::string> out;
  for (const vc::Job& j : jobs) out.push_back(j.name);
  return out;
}

struct WslHome : ::testing::Test {
  vt::FixtureHome windows;  // this machine's own account: empty unless a test fills it
  fs::path share = windows.root() / "wsl";
  fs::path dev = share / "Ubuntu" / "home" / "dev";
  std::vector<vireon::platform::WslDistribution> listing{{"Ubuntu", true, {dev}}, {"Debian", false, {}}};

  void SetUp() override {
    copy_home("claude", dev);
    copy_home("codex", dev);
    copy_home("qwen-cli", dev);
    vc::scan_cache::set_enabled(false);
  }
  void TearDown() override { vc::scan_cache::set_enabled(true); }
};

TEST_F(WslHome, ARunningDistributionsToolsAreReadWithTheirAgentsAndItsOwnPlaces) {
  // This machine's variables describe its own account and never lead into the distribution's.
  copy_home("claude", windows.root() / "elsewhere");
  windows.set("CLAUDE_CONFIG_DIR", vireon::core::path_text(windows.root() / "elsewhere" / ".claude"));
  windows.set("CODEX_HOME", vireon::core::path_text(windows.root() / "nowhere"));

  const std::vector<vc::Job> jobs = vc::wsl::jobs(listing, false);
  const std::vector<std::string> names = names_of(jobs);
  for (const char* want :
       {"Claude Code（WSL: Ubuntu）", "Codex（WSL: Ubuntu）", "阿里 通义千问 CLI（WSL: Ubuntu）"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  for (const std::string& n : names) {
    EXPECT_EQ(n.find("Debian"), std::string::npos) << "a stopped distribution is never read: " << n;
    EXPECT_EQ(n.find("MHAgent"), std::string::npos) << "a Windows program's folder is no Linux place";
  }

  const vc::RunResult run = vc::run_jobs(jobs, 2);
  EXPECT_TRUE(run.errors.empty());
  // The fixtures' own record counts (their expected.json), under their tools' agents.
  EXPECT_EQ(per_agent(run.records),
            (std::map<std::string, int>{{"claude-code", 3}, {"codex", 6}, {"qwen-cli", 2}}));

  std::map<std::string, Json> items;
  for (const Json& item : vc::wsl::places_report(listing)) items[item["name"].get<std::string>()] = item;
  ASSERT_TRUE(items.count("Claude Code（WSL: Ubuntu）"));
  const Json& claude = items["Claude Code（WSL: Ubuntu）"];
  EXPECT_EQ(claude["wsl"], "Ubuntu");
  bool found = false;
  for (const Json& p : claude["places"]) {
    const std::string path = p["path"].get<std::string>();
    EXPECT_EQ(path.rfind(vireon::core::path_text(dev), 0), 0U) << path;
    found = found || (p["found"] == "files" && p["files"].get<int>() > 0);
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(items.count("Codex（WSL: Ubuntu）"));
  EXPECT_FALSE(items.count("Gemini CLI（WSL: Ubuntu）")) << "a tool with nothing there is left out";
  ASSERT_TRUE(items.count("WSL: Debian"));
  EXPECT_EQ(items["WSL: Debian"]["note"], "WSL 发行版 Debian 未运行，已跳过");
  EXPECT_EQ(items["WSL: Debian"]["wsl"], "Debian");
}

TEST_F(WslHome, ADistributionWithNothingKnownSaysSoAndOneWithoutHomesGivesNoJobs) {
  const fs::path empty = share / "Alpine" / "home" / "me";
  fs::create_directories(empty);
  const std::vector<vireon::platform::WslDistribution> none{{"Alpine", true, {empty}}, {"Arch", true, {}}};
  EXPECT_TRUE(vc::run_jobs(vc::wsl::jobs(none, false), 2).records.empty());
  const Json report = vc::wsl::places_report(none);
  ASSERT_EQ(report.size(), 2U);
  EXPECT_EQ(report[0]["name"], "WSL: Alpine");
  EXPECT_NE(report[0]["note"].get<std::string>().find("没有找到"), std::string::npos);
}

TEST_F(WslHome, AHomeKeepsItsOwnCacheEntriesAndNotes) {
  vc::scan_cache::set_enabled(true);
  // The same Claude Code logs at this machine's home and in the distribution: one cache entry each,
  // so the second run answers both from the store.
  copy_home("claude", windows.home());
  const auto claude_jobs = [&] {
    std::vector<vc::Job> jobs;
    for (vc::Job& j : vc::wsl::jobs(listing, true))
      if (j.name == "Claude Code（WSL: Ubuntu）") jobs.push_back(std::move(j));
    jobs.push_back({"Claude Code", vc::cached_hand("Claude Code", vc::scanner_of("claude-code"))});
    return jobs;
  };
  const auto first = vc::run_jobs(claude_jobs(), 2);
  EXPECT_EQ(per_agent(first.records)["claude-code"], 6) << "no fold inside run_jobs";
  const std::int64_t hits = vc::CACHE_STATS().hit.load();
  const auto second = vc::run_jobs(claude_jobs(), 2);
  EXPECT_EQ(per_agent(second.records)["claude-code"], 6);
  EXPECT_EQ(vc::CACHE_STATS().hit.load() - hits, 2);

  // A note written while a home is read stays under that home's key.
  {
    const vc::LinuxHomeScope scope(dev, "（WSL: Ubuntu）");
    vc::skip_notes::set("qwen-cli", "note in the distribution");
    EXPECT_EQ(vc::skip_notes::get("qwen-cli"), "note in the distribution");
  }
  EXPECT_FALSE(vc::skip_notes::get("qwen-cli").has_value());
  EXPECT_EQ(vc::skip_notes::get("qwen-cli（WSL: Ubuntu）"), "note in the distribution");
  vc::skip_notes::erase_containing("（WSL: ");
  EXPECT_FALSE(vc::skip_notes::get("qwen-cli（WSL: Ubuntu）").has_value());
}

TEST_F(WslHome, TheLimitsSeenLastStandWhicheverHomeReportedThem) {
  // rate_limits of a Codex log: the 5-hour window reported at this machine's home at 01:00 and in
  // the distribution at 02:00, the weekly one only at this machine's home.
  const auto log = [](const fs::path& file, const std::string& ts, const std::string& limits) {
    fs::create_directories(file.parent_path());
    std::ofstream(file)
        << R"({"timestamp":")" + ts +
               R"(","type":"event_msg","payload":{"type":"token_count","info":null,"rate_limits":)" + limits +
               "}}\n";
  };
  log(windows.home() / ".codex" / "sessions" / "a.jsonl", "2025-03-02T01:00:00Z",
      R"({"primary":{"used_percent":10,"window_minutes":300},"secondary":{"used_percent":30,"window_minutes":10080}})");
  const fs::path other = share / "Other" / "home" / "me";
  log(other / ".codex" / "sessions" / "b.jsonl", "2025-03-02T02:00:00Z",
      R"({"primary":{"used_percent":55,"window_minutes":300}})");
  const auto limits = vc::wsl::limits_with_homes({{"Other", true, {other}}, {"Stopped", false, {}}});
  ASSERT_EQ(limits.size(), 2U);
  EXPECT_EQ(limits[0].window, "5h");
  EXPECT_EQ(limits[0].used_percent, 55);
  EXPECT_EQ(limits[1].window, "weekly");
  EXPECT_EQ(limits[1].used_percent, 30);
  EXPECT_EQ(vc::wsl::limits_with_homes({}).front().used_percent, 10) << "without distributions, this home's";
}

TEST(WslFold, OnlyKeysThatNameTheRecordFoldAcrossHomes) {
  const auto rec = [](std::string agent, std::string key) {
    vc::R r;
    r.agent = std::move(agent);
    r.key = std::move(key);
    return r;
  };
  std::vector<vc::R> records{
      rec("claude-code", "msg_01"), rec("codex", "t:1/2"), rec("zcode", "1"), rec("claude-code", ""),
      rec("claude-code", "msg_01"), rec("codex", "t:1/2"), rec("zcode", "1"), rec("claude-code", ""),
      rec("codex", "msg_01")};
  vc::wsl::fold_across_homes(records);
  // Claude Code's and Codex's repeats go; another tool's coinciding row ids, records without a key
  // and the same key under another tool stay.
  EXPECT_EQ(per_agent(records), (std::map<std::string, int>{{"claude-code", 3}, {"codex", 2}, {"zcode", 2}}));
}

}  // namespace
