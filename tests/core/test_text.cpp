/*
 * Exercises the text helpers on fixed inputs: UTF-8 repair and validity, cutting by code points,
 * case folding, trimming, digit grouping and whole-number parsing. Most non-ASCII text is written
 * as byte escapes, so that broken sequences can be given exactly.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace vireon::core {
namespace {

TEST(Utf8, RepairReplacesMaximalSubparts) {
  struct Case {
    std::string in, want;
  };
  // The literal after \xFF is split because a hex escape takes in every hex digit that follows,
  // and "b" is one. E4 B8 is a proper start of a character and becomes one U+FFFD; C0 can never
  // start one, so C0 and AF are replaced separately.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // 中文
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},                              // truncated 3-byte sequence: one U+FFFD
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_repair(c.in), c.want);
    // Ties the two functions together: a text is valid exactly when repair leaves it unchanged.
    EXPECT_EQ(utf8_valid(c.in), c.in == c.want);
  }
}

TEST(Text, CutByCodePoints) {
  EXPECT_EQ(cut_chars("abcdef", 3), "abc");
  // Each character here is three bytes long, so two characters keep six of the nine bytes.
  EXPECT_EQ(cut_chars("\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", 2), "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(cut_chars("ab", 5), "ab");
  EXPECT_EQ(cut_chars("ab", 0), "");
  EXPECT_EQ(last_chars("\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", 1), "\xE5\xAD\x97");
  EXPECT_EQ(last_chars("abc", 10), "abc");
}

TEST(Text, CaseTrimAndGrouping) {
  EXPECT_EQ(lower_ascii("Claude-Opus-4"), "claude-opus-4");
  EXPECT_EQ(lower_unicode("GPT-\xC3\x84\xD0\x96"), "gpt-\xC3\xA4\xD0\xB6");  // Ä Ж
  EXPECT_EQ(trim("  \t x \r\n"), "x");
  // The leading bytes are the UTF-8 byte order mark, which trim removes like a space.
  EXPECT_EQ(trim("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(trim("\xE2\x80\x83x\xE2\x80\xA8"), "x");  // em space, line separator
  EXPECT_EQ(trim("{}\xE2\x80}"), "{}\xE2\x80}");      // broken bytes are not a space
  EXPECT_TRUE(equals_icase("LocalHost", "localhost"));
  EXPECT_EQ(group_thousands(1234567), "1,234,567");
  EXPECT_EQ(group_thousands(-1000), "-1,000");
  EXPECT_EQ(group_thousands(999), "999");
}

// The whole text must be a number apart from surrounding blanks and a sign, so "2.5" gives nothing
// rather than 2. Twenty nines exceed 64 bits and are clamped to the nearest limit.
TEST(Text, ParseWholeSaturatesAndRejectsNonNumbers) {
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"42", 42},
      {"  -15 ", -15},
      {"+3", 3},
      {"99999999999999999999", INT64_MAX},
      {"-99999999999999999999", INT64_MIN},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"2.5", std::nullopt},
      {"4x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_whole(c.in), c.want);
  }
}

}  // namespace
}  // namespace vireon::core
