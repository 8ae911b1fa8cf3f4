// The shared figures: counts, money, names cut in the middle, and the fold's reading of a cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/figures.hpp"
#include "core/files.hpp"

namespace vireon::core::figures {
namespace {

TEST(Figures, CountsAndMoney) {
  struct Case {
    double v;
    const char* compact;
    const char* money;
    const char* money_short;
  };
  // The unit is chosen after rounding: 999999 would read 1000K, so it becomes 1M. Money under a
  // cent keeps four decimals, so 0.004 does not show as $0.00. The short form still writes 1,500
  // and -2,500 in full and shortens 12,345.
  const Case cases[] = {
      {0, "0", "$0.00", "$0.00"},
      {0.004, "0", "$0.0040", "$0.0040"},
      {999, "999", "$999.00", "$999.00"},
      {1500, "1.5K", "$1,500.00", "$1,500.00"},
      {12345, "12.3K", "$12,345.00", "$12.3K"},
      {999999, "1M", "$999,999.00", "$1M"},
      {4.56e9, "4.56B", "$4,560,000,000.00", "$4.56B"},
      {-2500, "-2.5K", "-$2,500.00", "-$2,500.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(compact(c.v), c.compact);
    EXPECT_EQ(money(c.v), c.money);
    EXPECT_EQ(money_short(c.v), c.money_short);
  }
  EXPECT_EQ(fixed_thousands(1234567.4, 0), "1,234,567");
  EXPECT_EQ(fixed_thousands(-9876.5, 1), "-9,876.5");
}

// Dollars converted to the display currency and rounded as the page rounds them: cents for most,
// whole units for yen and won from one unit on, four decimals below a hundredth of a unit.
TEST(Figures, MoneyInTheDisplayCurrency) {
  struct Case {
    const char* code;
    // Units of the currency for one dollar: 2000 dollars at 7.1 are ¥14,200.00, or ¥14.2K in short
    // form.
    double rate;
    double usd;
    const char* full;
    const char* short_form;
  };
  // The number of decimals follows the converted amount, not the dollars: 0.002 dollars is under a
  // cent, but at 150 it is 0.30 yen and takes two decimals, while 0.0001 dollars at 32.5 is
  // 0.00325 and takes four.
  const Case cases[] = {
      {"USD", 7.1, 1.005, "$1.00", "$1.00"},  // USD ignores any rate; 1.005 is below 1.005 in binary
      {"CNY", 7.1, 1, "¥7.10", "¥7.10"},
      {"CNY", 7.1, 0.001, "¥0.0071", "¥0.0071"},
      {"CNY", 7.1, 2000, "¥14,200.00", "¥14.2K"},
      {"JPY", 150, 8.23, "JP¥1,235", "JP¥1,235"},  // 1234.5 rounds half away from zero
      {"JPY", 150, 0.002, "JP¥0.30", "JP¥0.30"},   // below one yen the decimals stay
      {"KRW", 1400, 0, "₩0", "₩0"},
      {"EUR", 0.92, -10, "-€9.20", "-€9.20"},
      {"TWD", 32.5, 0.0001, "NT$0.0033", "NT$0.0033"},
      {"XYZ", 3, 2, "$2.00", "$2.00"},  // unknown: dollars
      {"GBP", 0, 2, "£2.00", "£2.00"},  // no usable rate: the amount unconverted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.usd));
    EXPECT_EQ(money_in(c.usd, Display{c.code, c.rate}), c.full);
    EXPECT_EQ(money_in(c.usd, Display{c.code, c.rate}, true), c.short_form);
  }
  // All three requests belong to a plan, so the label stands alone, with no amount to convert.
  Usage plan;
  plan.requests = plan.plan = 3;
  EXPECT_EQ(cost_text(plan, false, true, false, Display{"CNY", 7.1}), "套餐");
  // One request of four has no price: the converted amount, 1 × 7.8, is shown with a note that it
  // is incomplete.
  Usage mixed;
  mixed.requests = 4;
  mixed.unpriced = 1;
  mixed.cost = 1;
  EXPECT_EQ(cost_text(mixed, true, true, false, Display{"HKD", 7.8}), "HK$7.80 (partly unpriced)");
}

TEST(Figures, NamesAreCutInTheMiddleKeepingTheVersion) {
  struct Case {
    const char* in;
    int width;
    const char* want;
  };
  // Widths are display columns and the ellipsis takes one. At 16 the wanted text is 7 + 1 + 8
  // columns. A Chinese character takes two, so at 12 three of them, the ellipsis and "-2025" make
  // 6 + 1 + 5. Width 1 has room for the ellipsis only.
  const Case cases[] = {
      {"gpt-4o", 10, "gpt-4o"},  // fits
      {"claude-sonnet-4-5-20250929", 16, "claude-…20250929"},
      {"claude-opus-4-1-20250805", 20, "claude-opu…-20250805"},
      {"gemini-2.5-pro-preview-06-05", 14, "gemini-…-06-05"},
      {"a-very-long-model-name-without-digits", 15, "a-very-…-digits"},
      {"通义千问-长上下文版本-2025", 12, "通义千…-2025"},
      {"abcdef", 1, "…"},
      {"abcdef", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = cut_middle(c.in, c.width);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(display_width(got), c.width);
  }
}

TEST(Figures, FoldReadsPlanAndUnpricedRows) {
  // Both the d1 and d2 rows cost 0 with every request unpriced; they differ only in that glm-4.6
  // is listed under plan_models. Its two requests must therefore count as plan, and the mystery
  // model's one as unpriced.
  const Json payload = Json::parse(R"({"kpi_all":{"plan_models":["glm-4.6"]},"matrix":[
    {"date":"d1","model":"glm-4.6","tokens":100,"cost":0,"requests":2,"unpriced":2},
    {"date":"d2","model":"mystery","tokens":50,"cost":0,"requests":1,"unpriced":1},
    {"date":"d3","model":"gpt-4o","tokens":10,"cost":0.5,"requests":1,"unpriced":0}]})");
  // Folds the rows of one day only, through the row filter that `fold` accepts.
  const auto on = [&](const char* day) {
    return fold(payload, [day](const Json& row) { return row.value("date", "") == day; });
  };
  EXPECT_EQ(cost_text(on("d1")), "套餐");
  EXPECT_EQ(cost_text(on("d2")), "未计价");
  EXPECT_EQ(cost_text(on("d2"), true), "unpriced");
  EXPECT_EQ(cost_text(on("d3")), "$0.50");
  const Usage all = fold(payload);
  EXPECT_EQ(all.requests, 4);
  EXPECT_EQ(all.plan, 2);
  EXPECT_EQ(all.unpriced, 1);
  // The total holds both plan and unpriced requests, and the unpriced note wins. The plan note
  // appears only once d2 is filtered out, as in the last check.
  EXPECT_EQ(cost_text(all), "$0.50（部分未计价）");
  // The third argument turns the note off and leaves the bare amount.
  EXPECT_EQ(cost_text(all, false, false), "$0.50");
  EXPECT_EQ(cost_text(fold(payload, [](const Json& r) { return r.value("date", "") != "d2"; })),
            "$0.50（含套餐）");
}

// The names are compared with the "kind" texts in cases.json, so the spelling must match that
// file. A new CostKind needs a case here, or it comes out as "?".
const char* kind_name(CostKind k) {
  switch (k) {
    case CostKind::Priced:
      return "priced";
    case CostKind::Mixed:
      return "mixed";
    case CostKind::Unpriced:
      return "unpriced";
    case CostKind::Plan:
      return "plan";
    case CostKind::WithPlan:
      return "with_plan";
  }
  return "?";
}

// The cases the page's fold is held to as well (webapp/tests/unit/fold.test.js).
TEST(Figures, FoldAgreesWithTheSharedCases) {
  const auto text = read_file(VIREON_FIXTURES "/fold/cases.json");
  ASSERT_TRUE(text.has_value());
  const Json file = Json::parse(*text);
  // Without this an empty list would pass with nothing compared.
  ASSERT_FALSE(file["cases"].empty());
  for (const Json& c : file["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const Json payload = {{"kpi_all", {{"plan_models", c["plan_models"]}}}, {"matrix", c["matrix"]}};
    const Json agents = c.value("agents", Json::array());
    // A case that names no agents takes every row; otherwise a row counts only if its agent is
    // listed.
    const Usage u = fold(payload, [&](const Json& row) {
      return agents.empty() || std::find(agents.begin(), agents.end(), row["agent"]) != agents.end();
    });
    const Json& want = c["expect"];
    EXPECT_EQ(u.tokens, want["tokens"].get<double>());
    // Costs are sums of binary fractions, so they are compared with a tolerance, while the token
    // and request counts must match exactly.
    EXPECT_NEAR(u.cost, want["cost"].get<double>(), 1e-9);
    EXPECT_EQ(u.requests, want["requests"].get<std::int64_t>());
    EXPECT_EQ(u.unpriced, want["unpriced"].get<std::int64_t>());
    EXPECT_EQ(u.plan, want["plan"].get<std::int64_t>());
    EXPECT_STREQ(kind_name(cost_kind(u)), want["kind"].get<std::string>().c_str());
    EXPECT_EQ(compact(u.tokens), want["tokens_text"].get<std::string>());
    EXPECT_EQ(money(u.cost), want["money"].get<std::string>());
    EXPECT_EQ(cost_text(u), want["cost_text"].get<std::string>());
    EXPECT_EQ(cost_text(u, true), want["cost_text_en"].get<std::string>());
  }
}

}  // namespace
}  // namespace vireon::core::figures
