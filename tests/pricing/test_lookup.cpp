// Plan models, lookup, cost, statistics and the self-test over hand-made indexes.
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "price_fixture.hpp"
#include "pricing/pricing.hpp"

namespace vireon::pricing {
namespace {

using testing::expect_price;

// Names go in as written and in the order of the list. That order matters to the tests, since it
// settles ties between names of equal length.
PriceIndex index_of(std::initializer_list<std::pair<std::string, Price>> names) {
  PriceIndex idx;
  for (const auto& [n, p] : names) idx.names.put(n, p);
  return idx;
}

TEST(IsPlan, PrefixesOnWholeOrShortNameAndProvidersBeforeASlash) {
  struct Case {
    std::string_view model;
    bool want;
  };
  // A provider name counts only before a slash, so "github-copilot" alone is no plan model but
  // "github-copilot/gpt-5" is. It may also be part of a longer segment, as in
  // "my-cline-free-tier/claude". A model prefix is tried on the last segment too, which makes
  // "a/b/ox-2" a plan model.
  const Case cases[] = {
      {"sn-deepseek-v4-pro", true},
      {"  SN-Deepseek ", true},
      {"sensenova-v6", true},
      {"kmodel_latest", true},
      {"openrouter/agnes-1.5", true},
      {"a/b/ox-2", true},
      {"github-copilot", false},
      {"github-copilot/gpt-5", true},
      {"my-cline-free-tier/claude", true},
      {"cursor-free", false},
      {"openai/gpt-5", false},
      {"deepseek-chat", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(is_plan(c.model), c.want);
  }
}

TEST(Lookup, ExactShortNameAndLongestPrefix) {
  // The differing prices show which entry was matched. The empty name shares its price with
  // "gpt-4b", and neither may be the answer to any case below.
  const Price A{1e-6, 1e-6, 0, 0}, B{2e-6, 2e-6, 0, 0}, C{3e-6, 3e-6, 0, 0}, X{4e-6, 4e-6, 0, 0},
      Y{5e-6, 5e-6, 0, 0}, D{6e-6, 6e-6, 0, 0}, E{7e-6, 7e-6, 0, 0}, F{8e-6, 8e-6, 0, 0};
  const PriceIndex idx = index_of({{"claude", C},
                                   {"claude-sonnet-4", A},
                                   {"claude-sonnet-4-2025", B},
                                   {"gpt-4a", X},
                                   {"gpt-4b", Y},
                                   {"deepseek-v4-pro", D},
                                   {"qwen-é", E},   // 6 characters in 7 bytes
                                   {"qwen-ab", F},  // 7 characters in 7 bytes
                                   {"", Y}});
  struct Case {
    std::string_view model;
    std::optional<Price> want;
  };
  // Matching runs in both directions and the longest index name wins. "claude-son" extends
  // "claude" but is itself extended by "claude-sonnet-4-2025", and the latter wins with 20
  // characters against 6. With a provider path in front, the exact short name is found, but the
  // prefix walk gets no match.
  const Case cases[] = {
      {"claude-sonnet-4", A},
      {"  Claude-Sonnet-4 ", A},
      {"anthropic_claude-sonnet-4", A},
      {"openrouter/claude-sonnet-4", A},               // short name
      {"claude-sonnet-4-20250514", B},                 // longest index name it extends
      {"claude-son", B},                               // longest index name extending it
      {"gpt-4", X},                                    // equal length: first in index order
      {"openrouter/claude-sonnet-4-x", std::nullopt},  // the walk compares the full name
      {"qwen-", F},                                    // longest in characters, not bytes
      {"sn-deepseek-v4-pro", D},
      {"unknown", std::nullopt},
      {" NONE ", std::nullopt},
      {"", std::nullopt},
      {"zzz", std::nullopt},  // an empty index name never matches
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const auto got = lookup_in(idx, c.model);
    if (c.want) {
      expect_price(got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(Cost, CachePricesDefaultAtCostTimeNotInLookup) {
  const PriceIndex idx = index_of({{"m", {3e-6, 1.5e-5, 0, 0}}, {"n", {1e-6, 2e-6, 5e-6, 5e-7}}});
  // The pricer gets a function that returns the index by reference, so `idx` has to outlive it.
  Pricer pricer([&]() -> const PriceIndex& { return idx; });
  // The stored cache prices are 0, so cost derives them from the input price: 3.75e-6 for writing
  // and 3e-7 for reading. With 3e-6 and 1.5e-5 that makes 2.205e-5 per token of each kind, times
  // 1000.
  EXPECT_NEAR(*pricer.cost("m", 1000, 1000, 1000, 1000), 0.02205, 1e-12);
  // The unequal counts pin down the argument order: input, cache write, cache read, output. The
  // terms are 1 * 1e-6, 10 * 5e-6, 100 * 5e-7 and 1000 * 2e-6.
  EXPECT_NEAR(*pricer.cost("n", 1, 10, 100, 1000), 1e-6 + 5e-5 + 5e-5 + 2e-3, 1e-15);
  EXPECT_EQ(*pricer.cost("m"), 0.0);
  expect_price(pricer.lookup("m"), Price{3e-6, 1.5e-5, 0, 0});
}

TEST(Cost, PlanModelsMissesAndStatistics) {
  const PriceIndex idx = index_of({{"deepseek-v4-pro", {1e-6, 1e-6, 0, 0}}, {"gpt-5", {1e-6, 1e-6, 0, 0}}});
  Pricer pricer([&]() -> const PriceIndex& { return idx; });

  Stats s = pricer.stats();
  // Before the first counted call there is nothing to divide by, so the rate is a dash rather than
  // a percentage.
  EXPECT_EQ(s.rate, "-");
  EXPECT_TRUE(s.top.empty());
  EXPECT_EQ(stats_json(s).dump(), R"({"查询次数":0,"命中":0,"未命中":0,"命中率":"-","未命中模型TOP":[]})");

  EXPECT_FALSE(pricer.cost("sn-deepseek-v4-pro", 10).has_value());  // plan: not counted
  EXPECT_EQ(pricer.stats().total, 0);
  // The plan check belongs to cost, not to lookup: the same name that has no cost still finds its
  // price here.
  expect_price(pricer.lookup("sn-deepseek-v4-pro"), Price{1e-6, 1e-6, 0, 0});

  for (int i = 0; i < 7; ++i) EXPECT_TRUE(pricer.cost("gpt-5", 1).has_value());
  EXPECT_FALSE(pricer.cost(" Unknown ").has_value());
  EXPECT_FALSE(pricer.cost("").has_value());
  s = pricer.stats();
  // Seven hits and two misses make 9 calls, and 7 / 9 rounds to 77.8%. An empty name counts as a
  // miss too.
  EXPECT_EQ(s.total, 9);
  EXPECT_EQ(s.hit, 7);
  EXPECT_EQ(s.rate, "77.8%");
  // Misses are listed under the name as it was passed in, with its spaces and capitals, not in
  // normalised form.
  EXPECT_EQ(s.top, (std::vector<std::pair<std::string, std::int64_t>>{{" Unknown ", 1}, {"", 1}}));
  EXPECT_EQ(
      stats_json(s).dump(),
      R"({"查询次数":9,"命中":7,"未命中":2,"命中率":"77.8%","未命中模型TOP":[[" Unknown ",1],["",1]]})");

  pricer.reset_stats();
  s = pricer.stats();
  EXPECT_EQ(s.total, 0);
  EXPECT_TRUE(s.top.empty());
}

TEST(Cost, TopMissesKeepEightByCountThenFirstMiss) {
  const PriceIndex idx;
  Pricer pricer([&]() -> const PriceIndex& { return idx; });
  // m0..m9 miss once each; m5 three times, m7 twice.
  for (int i = 0; i < 10; ++i) pricer.cost("m" + std::to_string(i));
  pricer.cost("m5");
  pricer.cost("m5");
  pricer.cost("m7");
  const Stats s = pricer.stats();
  // Ten names missed but the list holds eight, so "m8" and "m9", the last of those with one miss,
  // drop out. The total of 13 still includes them.
  std::vector<std::pair<std::string, std::int64_t>> want{{"m5", 3}, {"m7", 2}, {"m0", 1}, {"m1", 1},
                                                         {"m2", 1}, {"m3", 1}, {"m4", 1}, {"m6", 1}};
  EXPECT_EQ(s.top, want);
  EXPECT_EQ(s.total, 13);
}

TEST(Cost, LookupsAreRememberedAndStatisticsCountEveryCall) {
  PriceIndex idx = index_of({{"known", {1e-6, 1e-6, 0, 0}}});
  std::atomic<int> index_reads{0};
  Pricer pricer([&]() -> const PriceIndex& {
    ++index_reads;
    return idx;
  });
  for (int i = 0; i < 1000; ++i) {
    pricer.cost("missing-model", 1);
    pricer.cost("known", 1);
  }
  // Misses are remembered as well as hits. If only hits were kept, the index would be read 1001
  // times here: once for "known" and 1000 times for "missing-model".
  EXPECT_EQ(index_reads.load(), 2);  // one walk per distinct name
  const Stats s = pricer.stats();
  EXPECT_EQ(s.total, 2000);
  EXPECT_EQ(s.hit, 1000);
  EXPECT_EQ(s.top.at(0), (std::pair<std::string, std::int64_t>{"missing-model", 1000}));
}

TEST(Cost, ConcurrentCallersCountEveryCall) {
  const PriceIndex idx = index_of({{"known", {1e-6, 1e-6, 0, 0}}});
  Pricer pricer([&]() -> const PriceIndex& { return idx; });
  constexpr int THREADS = 8, CALLS = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // Odd calls hit and even calls miss, under one of two names chosen by the thread's parity.
      // That makes 40000 calls with 20000 hits, and several threads compete for each counter.
      for (int i = 0; i < CALLS; ++i) pricer.cost(i % 2 ? "known" : "miss-" + std::to_string(t % 2), 1);
    });
  }
  for (auto& th : threads) th.join();
  const Stats s = pricer.stats();
  EXPECT_EQ(s.total, THREADS * CALLS);
  EXPECT_EQ(s.hit, THREADS * CALLS / 2);
  // Guards the indexing below: a missing entry ends the test here instead of reading past the
  // list.
  ASSERT_EQ(s.top.size(), 2u);
  EXPECT_EQ(s.top[0].second + s.top[1].second, THREADS * CALLS / 2);
}

TEST(SelfTest, PrintsSizeAndSixModelLines) {
  PriceIndex idx;
  // The fillers match none of the models in the self-test. With the two entries below they bring
  // the table to 1236 names, enough to show the thousands separator.
  for (int i = 0; i < 1234; ++i) idx.names.put("filler-" + std::to_string(i), {1e-6, 1e-6, 0, 0});
  idx.names.put("gpt-5", {1.25e-6, 1e-5, 0, 1.25e-7});
  idx.names.put("claude-opus-4-1", {1.5e-5, 7.5e-5, 1.875e-5, 1.5e-6});  // prefix of a dated name
  Pricer pricer([&]() -> const PriceIndex& { return idx; });
  std::ostringstream os;
  print_self_test(os, pricer);
  // Prices are shown per million tokens, so 1.25e-6 prints as 1.250, with a fourth decimal for
  // cache reads. The cache write price of gpt-5 stays at 0.000 because the default that cost would
  // apply is not part of a lookup.
  EXPECT_EQ(os.str(),
            "价格表条目: 1,236\n"
            "  claude-sonnet-4-20250514     未命中\n"
            "  gpt-5                        in=$1.250/M  out=$10.000/M  cw=$0.000/M  cr=$0.1250/M\n"
            "  claude-opus-4-1-20250805     in=$15.000/M  out=$75.000/M  cw=$18.750/M  cr=$1.5000/M\n"
            "  gpt-4o                       未命中\n"
            "  deepseek-chat                未命中\n"
            "  qwen3-coder-plus             未命中\n");
  EXPECT_EQ(pricer.stats().total, 0);  // the self-test only looks up
}

}  // namespace
}  // namespace vireon::pricing
