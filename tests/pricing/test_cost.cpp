// A record's cost: the price rule in force at its time, the tier its input reaches, the one-hour
// cache write apart; then a table of cases priced from the shipped catalogue.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/record.hpp"
#include "price_fixture.hpp"
#include "pricing/pricing.hpp"
#include "tests/support/fixture_home.hpp"

namespace vireon::pricing {
namespace {

constexpr std::int64_t DAY = 86400;
constexpr std::int64_t MAR_13_2026 = 1773360000;  // 2026-03-13T00:00:00Z

core::R rec(std::string model, core::Counts c, std::int64_t ts = 0) {
  core::R r = core::make_r("agent", "2026-01-01", "s", model, c);
  r.ts = ts;
  return r;
}

Rule rule(Price p, std::vector<Tier> tiers = {}) {
  Rule r;
  r.price = p;
  r.tiers = std::move(tiers);
  return r;
}

TEST(ModelPrice, RuleInForceAndTier) {
  const Price old_base{2e-6, 8e-6}, old_long{4e-6, 1.6e-5}, fresh{1e-6, 4e-6}, night{5e-7, 2e-6};
  Rule from = rule(fresh);
  from.when = Rule::When::from;
  from.from = MAR_13_2026 + 7200;  // a moment, outside the window
  Rule window = rule(night);       // 16:30 to 00:30 UTC, across midnight
  window.when = Rule::When::window;
  window.start = 59400;
  window.end = 1800;
  const ModelPrice m({rule(old_base, {Tier{200000, old_long}}), from, window});
  const std::int64_t noon = 12 * 3600;
  struct Case {
    std::string_view label;
    std::int64_t ts, input;
    Price want;
  };
  const Case cases[] = {
      {"before the date, short input", MAR_13_2026 - DAY + noon, 200000, old_base},
      {"before the date, long input", MAR_13_2026 - DAY + noon, 200001, old_long},
      {"the second before the change", MAR_13_2026 + 7199, 10, old_base},
      {"the change's first second", MAR_13_2026 + 7200, 10, fresh},
      {"after the date at noon", MAR_13_2026 + 30 * DAY + noon, 10, fresh},
      {"inside the window before midnight", MAR_13_2026 + 59400, 10, night},
      {"inside the window after midnight", MAR_13_2026 + DAY + 1799, 10, night},
      {"the window's end is outside", MAR_13_2026 + DAY + 1800, 10, fresh},
      {"the window holds before the change too", MAR_13_2026 - 3600, 300000, night},
      {"unknown time: the newest, which holds 16 hours a day", 0, 300000, fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(m.at(c.ts, c.input), c.want);
  }
  EXPECT_EQ(m.price, fresh);
  // A discount listed first and the standard price as a 16-hour window: unknown time pays the
  // standard price.
  Rule day = rule(old_base);
  day.when = Rule::When::window;
  day.start = 1800;
  day.end = 59400;
  const ModelPrice discount_first({rule(night), day});
  EXPECT_EQ(discount_first.price, old_base);
  EXPECT_EQ(discount_first.at(0, 10), old_base);
  EXPECT_EQ(ModelPrice(Price{1e-6, 2e-6}).at(MAR_13_2026, 1'000'000), (Price{1e-6, 2e-6}));
}

TEST(CostAt, OneHourWritesApartWithDefaultsFromTheInputPrice) {
  const Price listed{3e-6, 1.5e-5, 3.75e-6, 3e-7, 6e-6}, bare{3e-6, 1.5e-5};
  // 1,000 tokens of each kind, 400 of the writes with a one-hour lifetime.
  EXPECT_NEAR(cost_at(listed, 1000, 1000, 400, 1000, 1000), 3e-3 + 600 * 3.75e-6 + 400 * 6e-6 + 3e-4 + 1.5e-2,
              1e-15);
  // Without a one-hour price it is twice the input price; without a part, the old sum exactly.
  EXPECT_NEAR(cost_at(bare, 0, 1000, 1000, 0, 0), 1000 * 6e-6, 1e-15);
  EXPECT_EQ(cost_at(bare, 1000, 1000, 0, 1000, 1000),
            1000 * 3e-6 + 1000 * 3.75e-6 + 1000 * 3e-7 + 1000 * 1.5e-5);
  // A one-hour part larger than the write counts as the whole write, never as more.
  EXPECT_EQ(cost_at(listed, 0, 100, 500, 0, 0), cost_at(listed, 0, 100, 100, 0, 0));
}

TEST(Pricer, RecordCostCountsLikeTheCountsCostAndListValueIgnoresPlans) {
  PriceIndex idx;
  idx.names.put("deepseek-v4-pro", Price{1e-6, 2e-6});
  idx.names.put("long", ModelPrice({rule(Price{1e-6, 1e-6}, {Tier{100, Price{2e-6, 2e-6}}})}));
  Pricer pricer([&]() -> const PriceIndex& { return idx; });
  const core::R plan = rec("sn-deepseek-v4-pro", {1000, 0, 0, 1000});
  EXPECT_FALSE(pricer.cost(plan).has_value());
  EXPECT_NEAR(*pricer.list_value(plan), 3e-3, 1e-15);
  EXPECT_FALSE(pricer.list_value(rec("no-such-model", {1, 0, 0, 1})).has_value());
  EXPECT_EQ(pricer.stats().total, 0);  // neither counts

  // The tier looks at the whole input: 60 uncached + 50 read is past 100.
  EXPECT_NEAR(*pricer.cost(rec("long", {60, 0, 0, 10})), 70e-6, 1e-15);
  EXPECT_NEAR(*pricer.cost(rec("long", {60, 0, 50, 10})), 60 * 2e-6 + 50 * 2e-7 + 10 * 2e-6, 1e-15);
  EXPECT_NEAR(*pricer.cost("long", 60, 0, 50, 10), 60 * 2e-6 + 50 * 2e-7 + 10 * 2e-6, 1e-15);
  EXPECT_FALSE(pricer.cost(rec("no-such-model", {1, 0, 0, 1})).has_value());
  EXPECT_EQ(pricer.stats().total, 4);
  EXPECT_EQ(pricer.stats().hit, 3);
}

// The shipped snapshot in a home of its own, with the user's custom price file beside it.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("VIREON_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    const auto bytes = core::read_file(std::filesystem::path(bin) / "pricing-bundled.json.gz");
    ASSERT_TRUE(bytes.has_value());
    h.snapshot_raw(*bytes);
    h.user_custom(R"({"custom-over-catalogue/gpt-5-mini": {"in": 1, "out": 2}})");
    idx = h.build();
  }
  testing::PriceHome h;
  PriceIndex idx;
};

TEST_F(Catalogue, RecordsPriceAsTheCatalogueSays) {
  Pricer pricer([this]() -> const PriceIndex& { return idx; });
  constexpr std::int64_t M = 1'000'000;
  const std::int64_t sep_2026 = MAR_13_2026 + 180 * DAY;  // 2026-09-09, a day before a change
  struct Case {
    std::string_view label;
    core::R r;
    double want;  // US dollars
  };
  const Case cases[] = {
      // Released after the old snapshot: its own price, not the older Opus rates.
      {"opus 4.5, dated name", rec("claude-opus-4-5-20251101", {M, 0, 0, M}, sep_2026), 5 + 25},
      {"opus 4.5, 5-minute writes", rec("claude-opus-4-5", {0, M, 0, 0}, sep_2026), 6.25},
      {"opus 4.5, 1-hour writes", rec("claude-opus-4-5", {0, M, 0, 0, 0, M}, sep_2026), 10},
      {"opus 4.5, mixed writes", rec("claude-opus-4-5", {0, M, 0, 0, 0, 400'000}, sep_2026),
       0.6 * 6.25 + 0.4 * 10},
      // Tiered: the whole request at the long-input price once its input passes 200k.
      {"sonnet 4.5, 200k input", rec("claude-sonnet-4-5-20250929", {100'000, 0, 100'000, 1000}, sep_2026),
       0.1 * 3 + 0.1 * 0.3 + 0.001 * 15},
      {"sonnet 4.5, 250k input", rec("claude-sonnet-4-5-20250929", {150'000, 0, 100'000, 1000}, sep_2026),
       0.15 * 6 + 0.1 * 0.6 + 0.001 * 22.5},
      // A dated change: the day before and the day of 2026-09-10; unknown time takes the newest.
      {"glm-5.3-flash before its change", rec("glm-5.3-flash", {M, 0, 0, M}, sep_2026), 0.075 + 0.25},
      {"glm-5.3-flash from its change", rec("glm-5.3-flash", {M, 0, 0, M}, sep_2026 + DAY), 0.15 + 0.5},
      {"glm-5.3-flash, unknown time", rec("glm-5.3-flash", {M, 0, 0, M}), 0.15 + 0.5},
      // Opus 4.6 lost its long-input tier on 2026-03-13.
      {"opus 4.6 long input before", rec("claude-opus-4-6", {300'000, 0, 0, 0}, MAR_13_2026 - 1), 0.3 * 10},
      {"opus 4.6 long input after", rec("claude-opus-4-6", {300'000, 0, 0, 0}, MAR_13_2026), 0.3 * 5},
      {"gpt-5 cache reads", rec("gpt-5", {0, 0, M, 0}, sep_2026), 0.125},
      // A custom price beats the catalogue's, by full name and by short name.
      {"custom over catalogue", rec("gpt-5-mini", {M, 0, 0, M}, sep_2026), 1 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = pricer.cost(c.r);
    ASSERT_TRUE(got.has_value());
    EXPECT_NEAR(*got, c.want, 1e-9);
  }
}

}  // namespace
}  // namespace vireon::pricing
