// The device file's round trip and what a reader refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/device_file.hpp"

namespace {

using vireon::core::R;
using namespace vireon::sync;

// Between them these set each member that the round trip compares at least once: a fills the texts
// and counts, b adds thinking tokens and a cost, c stays at its defaults. A member added to the
// format needs a non-default value here, or its loss would go unnoticed.
std::vector<R> sample() {
  R a;
  a.agent = "claude-code";
  a.date = "2025-03-01";
  a.session = "sess-1";
  a.model = "claude-sonnet-4";
  a.inp = 100;
  a.cw = 40;
  // Stays below cw (10 of 40), because decoding refuses a record whose one-hour part is larger
  // than its write.
  a.cw_1h = 10;
  a.cr = 300;
  a.out = 50;
  a.key = "msg\t1\\req\n2";  // every escaped character
  a.ts = 1740823200;
  a.project = "/home/u/项目 one";
  R b = a;
  b.key = "k2";
  b.think = 7;
  // An exact binary fraction, so the equality check after the trip through text has no rounding to
  // forgive.
  b.tool_cost = 0.125;
  b.project = "";
  R c;  // every text empty, no counts
  return {a, b, c};
}

// The record count is left unset: the round trip expects 3 back, so the encoder has to take it
// from the vector. The quotes in the name test the escaping in the JSON header line.
DeviceHeader header() {
  DeviceHeader h;
  h.device_id = "0123456789abcdef";
  h.device_name = "桌面 \"desk\"";
  h.written_at = "2025-03-01T18:00:00+08:00";
  return h;
}

TEST(DeviceFile, RoundTripKeepsEveryMember) {
  const std::string text = encode_device_file(header(), sample());
  const DecodeResult r = decode_device_file(text);
  ASSERT_EQ(r.problem, DecodeProblem::none) << r.why;
  EXPECT_EQ(r.device.records, sample());
  EXPECT_EQ(r.device.header.device_id, "0123456789abcdef");
  EXPECT_EQ(r.device.header.device_name, "桌面 \"desk\"");
  EXPECT_EQ(r.device.header.written_at, "2025-03-01T18:00:00+08:00");
  EXPECT_EQ(r.device.header.records, 3u);
  EXPECT_EQ(decode_device_file(encode_device_file(header(), {})).device.records.size(), 0u);
  // Another machine's name never carries control characters to the terminal or the page.
  DeviceHeader odd = header();
  // Escape and bell are dropped, which leaves the 9 characters "desk[31m "; 55 of the 80 x's then
  // fill the name up to 64.
  odd.device_name = "desk\x1b[31m\x07 " + std::string(80, 'x');
  EXPECT_EQ(decode_device_file(encode_device_file(odd, {})).device.header.device_name,
            "desk[31m " + std::string(55, 'x'));
}

TEST(DeviceFile, RefusesNewerFormatsAndBrokenFiles) {
  const std::string good = encode_device_file(header(), sample());
  const auto with_record = [&](const std::string& line) {
    // The first record line replaced.
    std::string t = good;
    // Finds the first line that starts with string number 0, which is sample()'s first record; the
    // + 1 steps over the line feed before it. The line's own line feed stays, so the rest of the
    // file is still well formed and the new line alone can cause the refusal.
    const std::size_t start = t.find("\n0\t") + 1;
    return t.replace(start, t.find('\n', start) - start, line);
  };
  struct Case {
    const char* what;
    std::string text;
    DecodeProblem want;
  };
  // The cuts count back from the end: the last line, "END", a tab, "3" and a line feed, is 6
  // bytes, so taking 6 removes just that line and taking 12 also damages the last record.
  const Case cases[] = {
      {"newer format", "VIREON-DEVICE\t2\nanything at all", DecodeProblem::newer_format},
      {"empty", "", DecodeProblem::broken},
      {"other file", "hello\n", DecodeProblem::broken},
      {"format zero", "VIREON-DEVICE\t0\n{}\n", DecodeProblem::broken},
      {"no header", "VIREON-DEVICE\t1\n", DecodeProblem::broken},
      {"bad id",
       "VIREON-DEVICE\t1\n{\"device_id\":\"../x\",\"device_name\":\"\",\"written_at\":\"\",\"records\":0,"
       "\"strings\":0}\nEND\t0\n",
       DecodeProblem::broken},
      {"cut in a record", good.substr(0, good.size() - 12), DecodeProblem::broken},
      {"last line missing", good.substr(0, good.size() - 6), DecodeProblem::broken},
      {"line feed missing", good.substr(0, good.size() - 1), DecodeProblem::broken},
      {"trailing bytes", good + "x", DecodeProblem::broken},
      {"negative count", with_record("0\t1\t2\t3\t-5\t0\t0\t0\t0\tk\t0\t4\t0\t"), DecodeProblem::broken},
      {"string out of range", with_record("99\t1\t2\t3\t5\t0\t0\t0\t0\tk\t0\t4\t0\t"), DecodeProblem::broken},
      {"too few fields", with_record("0\t1\t2\t3\t5"), DecodeProblem::broken},
      {"too many fields", with_record("0\t1\t2\t3\t5\t0\t0\t0\t0\tk\t0\t4\t0\t\tx"), DecodeProblem::broken},
      {"one-hour write above the write", with_record("0\t1\t2\t3\t5\t1\t0\t0\t0\tk\t0\t4\t2\t"),
       DecodeProblem::broken},
      {"bad escape", with_record("0\t1\t2\t3\t5\t0\t0\t0\t0\tk\\x\t0\t4\t0\t"), DecodeProblem::broken},
      {"negative cost", with_record("0\t1\t2\t3\t5\t0\t0\t0\t0\tk\t0\t4\t0\t-1"), DecodeProblem::broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DecodeResult r = decode_device_file(c.text);
    EXPECT_EQ(r.problem, c.want) << r.why;
    // A refusal has to come with a reason as well as a problem code.
    EXPECT_FALSE(r.why.empty());
  }
}

}  // namespace
