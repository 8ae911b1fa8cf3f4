// The process-wide index and what is built on it: first use from several threads, the audit's cost
// section and the vireon-pricing command. The whole binary runs in one fixture home, set up before
// any test touches the index.
#include <stdio.h>

#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collect/audit/audit.hpp"
#include "price_fixture.hpp"
#include "pricing/pricing.hpp"
#include "tests/support/child_process.hpp"

namespace vireon::pricing {
namespace {

namespace fs = std::filesystem;
namespace collect = vireon::collect;

constexpr std::string_view CUSTOM = R"({
  "claude-x": {"in": 3, "out": 15},
  "cheap": {"in": 0.01, "out": 0.01},
  "gpt-5": {"in": 1.25, "out": 10, "w": 1.6, "r": 0.125}
})";

testing::FixtureHome* g_home = nullptr;

class ProcessHome : public ::testing::Environment {
 public:
  void SetUp() override {
    g_home = new testing::FixtureHome();
    g_home->write(g_home->local() / "Vireon" / "custom-pricing.json", CUSTOM);
    g_home->set("VIREON_RESOURCE_DIR", (g_home->root() / "res").string());  // no snapshot there
  }
  void TearDown() override {
    delete g_home;
    g_home = nullptr;
  }
};
[[maybe_unused]] const auto* const ENV = ::testing::AddGlobalTestEnvironment(new ProcessHome);

TEST(ProcessIndex, BuiltOnceWhenManyThreadsAskFirst) {
  constexpr int THREADS = 8;
  std::array<const PriceIndex*, THREADS> seen{};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) threads.emplace_back([&, i] { seen[i] = &process_index(); });
  for (auto& t : threads) t.join();
  for (const PriceIndex* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(table_size(), 3u);
  EXPECT_EQ(origin()["custom"], 3);
  EXPECT_TRUE(origin().contains("bundled_error"));  // the fixture resource folder has no snapshot
}

collect::R rec(std::string model, std::string date, std::int64_t inp, std::int64_t out, std::int64_t cr = 0) {
  return collect::make_r("agent", std::move(date), "s", model, collect::Counts{inp, 0, cr, out, 0});
}

TEST(AuditCost, PricesTheMergedRecordsByModelAndMonth) {
  const std::string long_model = "an-unpriced-model-with-a-very-long-name-beyond-forty-four-chars";
  const std::vector<collect::R> merged = {
      rec("claude-x", "2025-03-02", 1'000'000'000, 100'000'000),  // $4,500.00
      rec("gpt-5", "2025-01-31", 1'000'000, 100'000, 2'000'000),  // 1.25 + 0.25 + 1 = $2.50
      rec("sn-plan-model", "unknown", 500, 0),                    // plan: tokens unpriced, no miss
      rec(long_model, "garbage-text", 1000, 0),
      rec(long_model, "2025-03-09", 1000, 0),
      rec("claude-x", "2025-03-10", 0, 0),
  };
  pricing::reset_stats();
  pricing::cost("stale-model");  // counters of earlier calls do not show in the section
  std::ostringstream os;
  collect::print_cost_section(os, merged);
  EXPECT_EQ(os.str(),
            "  价格表条目           : 3\n"
            "  价格命中率           : 60.0%  (3/5 条记录)\n"
            "  估算总成本           : $4,502.50  ≈ ¥31,968\n"
            "  未计价 token         : 2,500 tok（占 0.0%，实际成本会更高）\n"
            "\n"
            "  ── 按模型（成本 TOP 12）\n"
            "  模型                                          Tokens      成本(USD)\n"
            "  claude-x                             1,100,000,000    4,500.00\n"
            "  gpt-5                                    3,100,000        2.50\n"
            "  sn-plan-model                                  500        0.00\n"
            "  an-unpriced-model-with-a-very-long           2,000        0.00\n"
            "\n"
            "  ── 按月\n"
            "  月份                   Tokens      成本(USD)\n"
            "  2025-01           3,100,000        2.50\n"
            "  2025-03       1,100,001,000    4,500.00\n"
            "  garbage               1,000        0.00\n"
            "  日期未知                    500        0.00\n"
            "\n"
            "  未命中价格的模型（TOP，可补进 custom-pricing.json）:\n"
            "    an-unpriced-model-with-a-very-long-name-beyo      2 条\n");
}

TEST(AuditCost, NoRecordsPrintsZerosAndEmptyTables) {
  std::ostringstream os;
  collect::print_cost_section(os, {});
  EXPECT_EQ(os.str(),
            "  价格表条目           : 3\n"
            "  价格命中率           : -  (0/0 条记录)\n"
            "  估算总成本           : $0.00  ≈ ¥0\n"
            "\n"
            "  ── 按模型（成本 TOP 12）\n"
            "  模型                                          Tokens      成本(USD)\n"
            "\n"
            "  ── 按月\n"
            "  月份                   Tokens      成本(USD)\n");
}

TEST(AuditCost, OnlyTheTwelveCostliestModelsAreListed) {
  std::vector<collect::R> merged;
  for (int i = 1; i <= 13; ++i) merged.push_back(rec("cheap", "2025-05-01", 0, 0));
  for (int i = 1; i <= 13; ++i)
    merged.push_back(rec("cheap-" + std::to_string(i), "2025-05-01", i * 1'000'000, 0));
  std::ostringstream os;
  collect::print_cost_section(os, merged);
  std::vector<std::string> rows;  // the lines between the model table's heading and the blank line
  std::istringstream lines(os.str());
  bool in_table = false;
  for (std::string line; std::getline(lines, line);) {
    if (in_table && line.empty()) break;
    if (in_table) rows.push_back(line);
    if (line.find("成本(USD)") != std::string::npos) in_table = true;
  }
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_TRUE(rows.front().starts_with("  cheap-13 ")) << rows.front();
  EXPECT_TRUE(rows.back().starts_with("  cheap-2 ")) << rows.back();  // cheap-1 and the cost-0 model are cut
}

TEST(SelfTestCommand, PrintsTheFixturePrices) {
  // The command inherits this test's fixture environment.
  const fs::path out = fs::temp_directory_path() / ("vr-pricing-" + std::to_string(::getpid()) + ".out");
  vireon::testing::Child run(vireon::testing::bin_dir() / "vireon-pricing", {}, nullptr, out);
  ASSERT_EQ(run.wait(), 0);
  const std::string printed = run.out();
  fs::remove(out);
  EXPECT_EQ(printed,
            "价格表条目: 3\n"
            "  claude-sonnet-4-20250514     未命中\n"
            "  gpt-5                        in=$1.250/M  out=$10.000/M  cw=$1.600/M  cr=$0.1250/M\n"
            "  claude-opus-4-1-20250805     未命中\n"
            "  gpt-4o                       未命中\n"
            "  deepseek-chat                未命中\n"
            "  qwen3-coder-plus             未命中\n");
}

// An edited price file takes effect at the next reload; without a change nothing is rebuilt, and
// a reference to the index from before stays usable.
TEST(ProcessIndex, ReloadsOnlyWhenAPriceFileChanged) {
  const fs::path custom = g_home->local() / "Vireon" / "custom-pricing.json";
  const PriceIndex& before = process_index();
  EXPECT_FALSE(reload_if_changed());
  ASSERT_TRUE(lookup("claude-x").has_value());
  EXPECT_DOUBLE_EQ(lookup("claude-x")->in, 3e-6);
  EXPECT_FALSE(lookup("brand-new").has_value());

  g_home->write(custom, R"({"claude-x": {"in": 4, "out": 15}, "brand-new": {"in": 1, "out": 2}})");
  EXPECT_TRUE(reload_if_changed());
  EXPECT_FALSE(reload_if_changed());
  EXPECT_DOUBLE_EQ(lookup("claude-x")->in, 4e-6);  // the remembered price is forgotten
  EXPECT_TRUE(lookup("brand-new").has_value());
  EXPECT_NE(&process_index(), &before);
  EXPECT_EQ(before.names.size(), 3u);

  // A price file that appears counts as a change too; then back to the fixture for other tests.
  g_home->write(g_home->root() / "res" / "custom-pricing.json", R"({"res-only": {"in": 1, "out": 1}})");
  EXPECT_TRUE(reload_if_changed());
  EXPECT_TRUE(lookup("res-only").has_value());
  fs::remove(g_home->root() / "res" / "custom-pricing.json");
  g_home->write(custom, CUSTOM);
  EXPECT_TRUE(reload_if_changed());
  EXPECT_EQ(table_size(), 3u);
}

}  // namespace
}  // namespace vireon::pricing
