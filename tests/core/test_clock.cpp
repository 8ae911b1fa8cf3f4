// The one ISO 8601 parser: the strict entry for the program's own time stamps and the lenient
// entry behind the date rule, side by side on the texts where their grammars part; and the UTC+8
// writer that the strict entry reads back.
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vireon::core {
namespace {

// 2024-01-15T00:00:00Z
constexpr std::int64_t DAY = 1705276800;

TEST(ParseIso, StrictAndLenientGrammars) {
  struct Case {
    std::string text;
    std::optional<double> strict;
    std::optional<std::int64_t> lenient;
  };
  const std::nullopt_t no = std::nullopt;
  const Case cases[] = {
      {"2024-01-15T10:20:30", DAY + 37230, DAY + 37230},
      {"2024-01-15 10:20", DAY + 37200, DAY + 37200},
      {"2024-01-15T10:20:30.25", DAY + 37230.25, DAY + 37230},  // strict keeps the fraction
      {"2024-01-15T10:20:30,25", no, DAY + 37230},              // comma: lenient only
      {"2024-01-15T10:20:30.", no, no},
      {"2024-01-15", no, DAY},                    // the date alone: lenient only
      {"2024-01-15T10", no, DAY + 36000},         // the hour alone: lenient only
      {"2024-01-15T10:20:30Z", DAY + 37230, no},  // "Z": strict only (the date rule rewrites it)
      {"2024-01-15T10:20:30Z ", no, no},
      {"2024-01-15T10:20:30+08:00", DAY + 37230 - 28800, DAY + 37230 - 28800},
      {"2024-01-15T10:20:30-0130", DAY + 37230 + 5400, DAY + 37230 + 5400},
      {"2024-01-15T10:20:30+08", no, DAY + 37230 - 28800},        // hours-only offset: lenient only
      {"2024-01-15T10:20:30+08:00:30", no, DAY + 37230 - 28830},  // offset seconds: lenient only
      {"2024-01-15T10:20:30+0800:30", no, no},
      {"2024-01-15T10:20:30+24:00", no, no},
      {"2024-02-29T00:00:00", DAY + 45 * 86400, DAY + 45 * 86400},
      {"2024-02-30T00:00:00", no, no},
      {"2023-02-29T00:00", no, no},
      {"2024-01-15T24:00:00", no, no},
      {"2024-01-15T10:60", no, no},
      {"0000-01-01T00:00", no, no},
      {"2024/01/15 10:00", no, no},
      {"", no, no},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_iso(c.text), c.strict);
    EXPECT_EQ(parse_iso_lenient(c.text), c.lenient);
  }
  EXPECT_EQ(parse_iso_lenient("2024-02-29"), DAY + 45 * 86400);
}

TEST(CstIso, WritesUtcPlusEightAndReadsBack) {
  EXPECT_EQ(cst_iso(DAY + 0.9), "2024-01-15T08:00:00+08:00");
  EXPECT_EQ(cst_iso(-1), "1970-01-01T07:59:59+08:00");
  EXPECT_EQ(parse_iso(cst_iso(DAY + 37230)), DAY + 37230);
}

TEST(Clocks, WallIsTheEpochAndMonoNeverGoesBack) {
  EXPECT_GT(wall_seconds(), static_cast<double>(DAY));
  const double a = mono_seconds();
  EXPECT_GE(mono_seconds(), a);
}

}  // namespace
}  // namespace vireon::core
