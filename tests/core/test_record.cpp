// The usage record's rules, the date rule and de-duplication.
#include "core/record.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vireon::core {
namespace {

TEST(ToDate, EpochAndIsoForms) {
  struct Case {
    Json in;
    std::string want;
  };
  const Case cases[] = {
      {1700000000, "2023-11-15"},
      {1700000000000LL, "2023-11-15"},
      {"1700000000000", "2023-11-15"},
      {100000000001LL, "1973-03-03"},  // just above 10^11: milliseconds
      {100000000000LL, "5138-11-16"},  // 10^11 itself is still seconds
      {"20240115", "1970-08-23"},      // digits are always an epoch
      {"2024-01-15T23:30:00Z", "2024-01-16"},
      {"2024-01-15T23:30:00", "2024-01-16"},  // no offset: UTC
      {"2024-01-15T23:30:00+08:00", "2024-01-15"},
      {"2024-01-15 15:59:59.999999-00:00", "2024-01-15"},
      {"2024-01-15T16:00:00.5Z", "2024-01-16"},
      {"2024-01-15", "2024-01-15"},
      {"2024/01/15 10:00", "2024/01/15"},  // not ISO: first ten characters
      {"1700000000.5", "1700000000"},
      {1700000000.5, "2023-11-15"},
      {1.7e15, "unknown"},  // microseconds: beyond year 9999
      {0, "1970-01-01"},
      {-1, "1970-01-01"},  // 1969-12-31 23:59:59 UTC is already the 1st in UTC+8
      {-28801, "1969-12-31"},
      {"0001700000000", "2023-11-15"},
      {"99999999999999999999999", "unknown"},
      {18446744073709551615ULL, "unknown"},
      {1e300, "unknown"},
      {-1e300, "unknown"},
      {nullptr, "unknown"},
      {"", "unknown"},
      {"2024-02-30", "2024-02-30"},                 // no such day: fallback text
      {"2024-01-15T24:00:00", "2024-01-15"},        // no such hour: fallback text
      {"9999-12-31T23:00:00Z", "9999-12-31"},       // the UTC+8 day is past year 9999: fallback text
      {"日期2024-01-15T10:00:00", "日期2024-01-"},  // ten characters, not bytes
      {true, "true"},                               // booleans are not epochs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(to_date(c.in), c.want);
  }
  // A deeply nested value stands for its text form; only its first ten characters matter.
  const Json deep = Json::parse(std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(to_date(deep), "[[[[[[[[[[");
  EXPECT_EQ(to_date(Json::parse(R"({"t": 1})")), "{\"t\":1}");
  EXPECT_EQ(to_date(std::string_view("2024-01-15T23:30:00Z")), "2024-01-16");
  EXPECT_EQ(to_date(std::int64_t{1700000000}), "2023-11-15");
  EXPECT_EQ(to_date(1700000000000.0), "2023-11-15");
}

TEST(CountRule, OnlyPositiveNumbersCount) {
  struct Case {
    Json in;
    std::int64_t want;
  };
  const Case cases[] = {
      {12, 12},
      {12.9, 12},
      {0.99, 0},
      {-5, 0},
      {-5.5, 0},
      {0, 0},
      {"42", 0},
      {true, 0},
      {false, 0},
      {nullptr, 0},
      {Json::array({1}), 0},
      {Json::object({{"n", 1}}), 0},
      {18446744073709551615ULL, INT64_MAX},
      {1e30, INT64_MAX},
      {Json::parse("123456789012345678901234567890"), INT64_MAX},  // beyond 64 bits: a real
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(count_rule(c.in), c.want);
  }
  EXPECT_EQ(count_rule(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(Record, ConstructionRulesAndTotal) {
  const R r = make_r("claude-code", "2024-01-15", "s1", "Claude-Opus-4", {10, 20, 30, 40, 50}, "n", "k");
  EXPECT_EQ(r.model, "claude-opus-4");
  EXPECT_EQ(r.total(), 100);  // thinking is not part of the total
  EXPECT_EQ(make_r("a", "d", "s", "").model, "unknown");
  EXPECT_EQ(make_r("a", "d", "s", "ΑΒΓ-Model").model, "αβγ-model");
  const R neg = make_r("a", "d", "s", "m", {-5, -1, 0, 3, -2});
  EXPECT_EQ(neg.inp, 0);
  EXPECT_EQ(neg.cw, 0);
  EXPECT_EQ(neg.out, 3);
  EXPECT_EQ(neg.think, 0);
  // Sums stay exact past 2^32, and clamped counts never wrap around into a negative total.
  EXPECT_EQ(make_r("a", "d", "s", "m", {4000000000, 4000000000}).total(), 8000000000);
  EXPECT_EQ(make_r("a", "d", "s", "m", {INT64_MAX, 5, INT64_MAX, 1}).total(), INT64_MAX);
}

TEST(RecordTuple, RoundTripDropsNoteAndAppliesRules) {
  R r = make_r("codex", "2024-01-15", "f.jsonl", "GPT-5", {1, 2, 3, 4, 5, 9}, "a note", "f.jsonl");
  EXPECT_EQ(r.cw_1h, 2);  // never more than the cache write it is part of
  r.ts = 1'705'300'000;
  r.project = "/home/u/proj";
  r.tool_cost = 0.125;
  const RecordTuple t = rec_tuple(r);
  R back = rec_obj(t);
  EXPECT_EQ(back.note, "");
  back.note = r.note;
  EXPECT_EQ(back, r);
  EXPECT_EQ(tuple_from_json(tuple_to_json(t)), t);

  // Raw values from a log: texts and fractions in count positions, a number and null as texts.
  const auto raw =
      tuple_from_json(Json::parse(R"(["x", 20240115, null, "M", "12", 3.7, -4, true, 1e40, 7])"));
  ASSERT_TRUE(raw.has_value());
  const R fixed = rec_obj(*raw);
  EXPECT_EQ(fixed.date, "20240115");
  EXPECT_EQ(fixed.session, "");
  EXPECT_EQ(fixed.model, "m");
  EXPECT_EQ(fixed.inp, 0);
  EXPECT_EQ(fixed.cw, 3);
  EXPECT_EQ(fixed.cr, 0);
  EXPECT_EQ(fixed.out, 0);
  EXPECT_EQ(fixed.think, INT64_MAX);
  EXPECT_EQ(fixed.key, "7");
  EXPECT_EQ(fixed.ts, 0);
  EXPECT_EQ(fixed.project, "");
  EXPECT_EQ(fixed.tool_cost, std::nullopt);
  // The members after the key: a time, a project, the one-hour write (within the write) and a cost
  // that must be a finite number not below zero.
  const auto later =
      tuple_from_json(Json::parse(R"(["x", "d", "s", "m", 1, 5, 0, 0, 0, "k", 17, "/p", 8, "0.5"])"));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->ts, 17);
  EXPECT_EQ(later->project, "/p");
  EXPECT_EQ(later->cw_1h, 5);
  EXPECT_EQ(later->tool_cost, std::nullopt);
  EXPECT_EQ(
      tuple_from_json(Json::parse(R"(["x", "d", "s", "m", 0, 0, 0, 0, 0, "k", 0, "", 0, -1])"))->tool_cost,
      std::nullopt);
  EXPECT_EQ(
      tuple_from_json(Json::parse(R"(["x", "d", "s", "m", 0, 0, 0, 0, 0, "k", 0, "", 0, 2.5])"))->tool_cost,
      2.5);
  // Short arrays read missing positions as missing; other JSON is no tuple.
  const auto short_one = tuple_from_json(Json::parse(R"(["x"])"));
  ASSERT_TRUE(short_one.has_value());
  EXPECT_EQ(rec_obj(*short_one).model, "unknown");
  EXPECT_FALSE(tuple_from_json(Json::object()).has_value());
}

TEST(DedupeByKey, LastWinsAtFirstPlaceAndEmptyKeysStay) {
  auto rec = [](std::string session, std::string key) {
    return make_r("a", "d", std::move(session), "m", {}, {}, std::move(key));
  };
  const std::vector<R> out =
      dedupe_by_key({rec("a", "k1"), rec("b", ""), rec("c", "k1"), rec("d", ""), rec("e", "k2")});
  std::vector<std::string> sessions;
  for (const R& r : out) sessions.push_back(r.session);
  EXPECT_EQ(sessions, (std::vector<std::string>{"c", "b", "d", "e"}));
  EXPECT_TRUE(dedupe_by_key({}).empty());
}

}  // namespace
}  // namespace vireon::core
