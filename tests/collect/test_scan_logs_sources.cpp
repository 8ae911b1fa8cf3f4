// Codex, WorkBuddy AI and DSH, and every session-log source against its fixture home.
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/logs/scan_log_common.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/paths.hpp"
#include "fixture_dirs.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/print_records.hpp"

namespace vp = vireon::collect;
namespace ls = vireon::collect::logscan;
namespace fs = std::filesystem;
using vireon::testing::FixtureHome;
using vp::Json;

namespace {

// Builds one event line whose `usage` is spliced in raw, so it must be a list of JSON members
// without the surrounding braces. The numbers are running totals for the file, not the cost of one
// turn; a turn is the difference between two such lines.
std::string token_count(const std::string& ts, const std::string& usage) {
  return R"({"timestamp":")" + ts +
         R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{)" + usage +
         "}}}}\n";
}

// An empty `model` is allowed and gives a context line that names no model.
std::string turn_context(const std::string& model) {
  return R"({"type":"turn_context","payload":{"model":")" + model + "\"}}\n";
}

// Packs `text` into one complete zstd frame. The check inside is an EXPECT because gtest's fatal
// ASSERT macros only compile in functions that return void.
std::string zstd_frame(const std::string& text) {
  // ZSTD_compressBound is the worst case for a single-pass compression, so ZSTD_compress cannot
  // run out of room here.
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  // Cut to the bytes really written; the zero bytes left over would otherwise follow the frame as
  // trailing garbage.
  out.resize(n);
  return out;
}

// A message line has no time of its own, so a session made only of these lines gets the date
// "unknown".
std::string dsh_message(int input, int output, int cache_read, const std::string& model = "deepseek-v3") {
  return R"({"type":"assistant/message","data":{"model":")" + model + R"(","usage":{"inputTokens":)" +
         std::to_string(input) + R"(,"outputTokens":)" + std::to_string(output) + R"(,"cacheReadTokens":)" +
         std::to_string(cache_read) + "}}}\n";
}

// The record as the goldens write it: the members a format may leave out only when set.
Json record_json(const vp::R& r) {
  Json j{{"agent", r.agent}, {"date", r.date}, {"session", r.session}, {"model", r.model},
         {"inp", r.inp},     {"cw", r.cw},     {"cr", r.cr},           {"out", r.out},
         {"think", r.think}, {"note", r.note}, {"key", r.key}};
  // Members at their default are left out, so a golden without `ts` or `cw_1h` means zero.
  // `tool_cost` is tested for being set, not for its value.
  if (r.ts != 0) j["ts"] = r.ts;
  if (!r.project.empty()) j["project"] = r.project;
  if (r.cw_1h != 0) j["cw_1h"] = r.cw_1h;
  if (r.tool_cost) j["tool_cost"] = *r.tool_cost;
  return j;
}

// Binary mode keeps line ends as they are on disk on Windows too. A file that cannot be opened
// reads as an empty string instead of failing here.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(CodexUsage, FitsTheCacheReadIntoTheProviderTotal) {
  struct Case {
    std::int64_t input, cached, cw, out, reasoning, total;
    vp::Counts want;
  };
  // Rows are input, cached, cache write, output, reasoning, total, then the wanted inp, cw, cr,
  // out, think. In the second row the total 1200 less output 200 leaves 1000 for the input side,
  // so 1100 cached is cut to 1000 and inp is 0. With a total of 0 nothing is cut: cached 200 comes
  // out of input 500, while cached 300 beside input 100 leaves both as they are.
  const Case cases[] = {
      {1000, 800, 0, 200, 50, 1200, {200, 0, 800, 200, 50}},
      {1000, 1100, 0, 200, 0, 1200, {0, 0, 1000, 200, 0}},
      {0, 0, 0, 300, 0, 100, {0, 0, 0, 300, 0}},  // the total is raised to cache write + output
      {500, 200, 0, 0, 0, 0, {300, 0, 200, 0, 0}},
      {100, 300, 0, 0, 0, 0, {100, 0, 300, 0, 0}},
      {0, 5, INT64_MAX, INT64_MAX, 0, 10, {0, INT64_MAX, 0, INT64_MAX, 0}},  // no overflow near the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    const vp::Counts got = ls::codex_usage(c.input, c.cached, c.cw, c.out, c.reasoning, c.total);
    // Comparing the counts as vectors prints the full set on a mismatch, not just the first field
    // that differs.
    EXPECT_EQ(std::vector({got.inp, got.cw, got.cr, got.out, got.think}),
              std::vector({c.want.inp, c.want.cw, c.want.cr, c.want.out, c.want.think}));
  }
}

TEST(CodexFile, OneTuplePerTurnWithTheModelInForce) {
  FixtureHome h;
  // The id in session_meta becomes the session in place of the file name, and cwd becomes the
  // project. The response_item only mentions token_count in its text and must not count as a turn.
  // The last two context lines follow both events, so neither may change the model of a turn
  // already logged.
  const fs::path f = h.write(
      ".codex/sessions/2024/rollout-1.jsonl",
      R"({"type":"session_meta","payload":{"id":"t-1","cwd":"/home/dev/app"}})"
      "\n" +
          token_count("2024-01-14T10:00:00Z", R"("input_tokens":10,"output_tokens":1,"total_tokens":11)") +
          turn_context("gpt-4") +
          R"({"type":"response_item","payload":{"type":"message","content":"token_count"}})"
          "\n" +
          token_count("2024-01-15T23:30:00Z",
                      R"("input_tokens":1010,"cached_input_tokens":800,"output_tokens":201,)"
                      R"("reasoning_output_tokens":50,"total_tokens":1211)") +
          turn_context("") + turn_context("GPT-5-Codex"));
  // The first turn was logged before any turn_context: the file's first model. The second is the
  // step of the running totals (no last_token_usage), with the model in force at the time.
  vp::RecordTuple first{"codex", "2024-01-14",           "t-1",      "gpt-4",        10, 0, 0, 1,
                        0,       "t-1\t\t10/0/0/1/0/11", 1705226400, "/home/dev/app"};
  // The counts are steps: input 1010 - 10 = 1000, of which 800 is cached, leaves inp 200, and
  // output is 201 - 1 = 200. The key holds the running totals instead of the step. 23:30 UTC is
  // 07:30 the next morning at +8, hence the 16th.
  vp::RecordTuple second{
      "codex",    "2024-01-16",   "t-1", "gpt-4", 200, 0, 800, 200, 50, "t-1\t\t1010/800/0/201/50/1211",
      1705361400, "/home/dev/app"};
  EXPECT_EQ(vp::codex_file(f), (std::vector<vp::RecordTuple>{first, second}));
}

TEST(CodexFile, SessionIsTheTrailingUuidOfTheFileName) {
  struct Case {
    const char* name;
    const char* session;
  };
  // The id must be a full UUID in hex digits, right before the extension and either at the start
  // of the name or after a dash. A final `g` or a leading `x` therefore falls back to the whole
  // name, extension included. Letter case is kept as written.
  const Case cases[] = {
      {"rollout-2025-08-13T10-21-07-0198a2b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b.jsonl",
       "0198a2b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b"},
      {"rollout-2025-08-13T10-21-07-0198A2B4-5C6D-7E8F-9A0B-1C2D3E4F5A6B.jsonl",
       "0198A2B4-5C6D-7E8F-9A0B-1C2D3E4F5A6B"},
      {"0198a2b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b.jsonl", "0198a2b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b"},
      // No id at the end: the whole name, as before.
      {"rollout-2025-03-02T09-00-00-5e1d.jsonl", "rollout-2025-03-02T09-00-00-5e1d.jsonl"},
      {"rollout-2025-08-13T10-21-07-0198a2b4-5c6d-7e8f-9a0b-1c2d3e4f5a6g.jsonl",
       "rollout-2025-08-13T10-21-07-0198a2b4-5c6d-7e8f-9a0b-1c2d3e4f5a6g.jsonl"},
      {"rollout-x0198a2b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b.jsonl",
       "rollout-x0198a2b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b.jsonl"},
      {"rollout-1.jsonl", "rollout-1.jsonl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vp::codex_session(c.name), c.session);
  }
  // Two sessions started in the same second stay two sessions; the key is still the file name.
  FixtureHome h;
  // There is no session_meta line, so the session can only come from the file name.
  const std::string text = token_count("2025-08-13T02:21:07Z", R"("input_tokens":5,"total_tokens":5)");
  const auto a = vp::codex_file(h.write(
      ".codex/sessions/2025/08/13/rollout-2025-08-13T10-21-07-0198a2b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b.jsonl",
      text));
  // This id differs from the one above only in its last group, so a session cut down to its
  // leading groups would merge the two files.
  const auto b = vp::codex_file(h.write(
      ".codex/sessions/2025/08/13/rollout-2025-08-13T10-21-07-0198a2b4-5c6d-7e8f-9a0b-00000000000f.jsonl",
      text));
  ASSERT_EQ(a.size(), 1U);
  ASSERT_EQ(b.size(), 1U);
  EXPECT_NE(a[0].session, b[0].session);
  // The key starts with the id taken from the file name, followed by the running totals
  // 5/0/0/0/0/5.
  EXPECT_EQ(a[0].key, "0198a2b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b\t\t5/0/0/0/0/5");
}

TEST(CodexFile, FilesWithoutUsableEvents) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t records;
    const char* model;
  };
  // A turn needs a token_count event with totals. In the case with `info` null, the second event
  // repeats the total 5, so its step is zero and adds no record. The payload that is a plain
  // string contains the expected words but has no members to read.
  const Case cases[] = {
      {"no token_count event", turn_context("gpt-4"), 0, ""},
      {"token_count without totals",
       R"({"type":"event_msg","payload":{"type":"token_count","info":null}})"
       "\n",
       0, ""},
      {"info null between two equal events: one turn",
       token_count("", R"("input_tokens":5)") +
           R"({"type":"event_msg","payload":{"type":"token_count","info":null,"rate_limits":{}}})"
           "\n" +
           token_count("", R"("input_tokens":5)"),
       1, "unknown"},
      {"payload that is no object",
       R"({"type":"event_msg","payload":"token_count total_token_usage"})"
       "\n",
       0, ""},
      {"no turn_context", token_count("", R"("input_tokens":5)"), 1, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHome h;
    const auto got = vp::codex_file(h.write("x.jsonl", c.text));
    // Fatal, because the lines below index the first record.
    ASSERT_EQ(got.size(), c.records);
    if (c.records == 1) {
      EXPECT_EQ(got[0].model, c.model);
      EXPECT_EQ(got[0].date, "unknown");  // an empty timestamp
      EXPECT_EQ(got[0].inp, 5);
    }
  }
}

TEST(ScanCodex, AFamilyCountsEachTurnOnceOnItsOwnDay) {
  // tests/fixtures/codex: a parent (two turns, one event written twice, one `info: null`), a fork
  // replaying both turns and adding one, a sub-agent spawned from the fork replaying all three and
  // adding one, and the parent's file archived as well. Worked out by hand from the events:
  //   parent T1  10:00 +8 on 03-01  inp 400 cr  600 out 100 think 20  = 1100  gpt-5
  //   parent T2  23:30 +8 on 03-01  inp 600 cr 1400 out 200 think 30  = 2200  gpt-5
  //   fork   F1  00:20 +8 on 03-02  inp 500 cr 1000 out 100 think 10  = 1600  gpt-5-mini
  //   sub    S1  09:00 +8 on 03-02  inp 200 cr  300 out  50 think  5  =  550  gpt-5 (step of totals)
  // The last running total of every file, summed, would be 3300 + 4900 + 5450 + 3300 = 16950.
  struct Want {
    const char* session_tail;  // the thread id's last letter: a parent, b fork, c sub-agent
    const char* date;
    const char* model;
    std::int64_t inp, cr, out, think;
  };
  // The order matters: `check` compares by position, so the scan must give the parent's turns
  // first, then the fork's, then the sub-agent's.
  const Want want[] = {
      {"a", "2025-03-01", "gpt-5", 400, 600, 100, 20},
      {"a", "2025-03-01", "gpt-5", 600, 1400, 200, 30},
      {"b", "2025-03-02", "gpt-5-mini", 500, 1000, 100, 10},
      {"c", "2025-03-02", "gpt-5", 200, 300, 50, 5},
  };
  FixtureHome h;
  fs::copy(fs::path(VIREON_FIXTURES) / "codex" / "home", h.home(), fs::copy_options::recursive);
  // This rollout is a session outside the family; its records would break both the count and the
  // total below.
  fs::remove(h.home() / ".codex/sessions/2025/03/02/rollout-2025-03-02T09-00-00-5e1d.jsonl");
  // An ASSERT inside a lambda leaves only the lambda, so a failure in the first check does not
  // stop the CODEX_HOME check from running.
  const auto check = [&](const std::vector<vp::R>& recs) {
    ASSERT_EQ(recs.size(), std::size(want));
    std::int64_t total = 0;
    for (std::size_t i = 0; i < recs.size(); ++i) {
      SCOPED_TRACE(i);
      const vp::R& r = recs[i];
      EXPECT_TRUE(r.session.ends_with(want[i].session_tail)) << r.session;
      EXPECT_EQ(r.date, want[i].date);
      EXPECT_EQ(r.model, want[i].model);
      // None of the family's turns has a cache write, so cw is fixed at 0 rather than listed in
      // the table.
      EXPECT_EQ(std::vector<std::int64_t>({r.inp, r.cw, r.cr, r.out, r.think}),
                std::vector<std::int64_t>({want[i].inp, 0, want[i].cr, want[i].out, want[i].think}));
      EXPECT_EQ(r.project, "/home/dev/app");
      total += r.total();
    }
    // 1100 + 2200 + 1600 + 550 = 5450. Reasoning is already part of the output and is not added
    // again: the first turn is 400 + 600 + 100 = 1100.
    EXPECT_EQ(total, 5450);  // the sub-agent's last running total: the whole family once
  };
  check(vp::scan_codex().records);

  // CODEX_HOME moves the whole folder.
  FixtureHome moved;
  // CODEX_HOME stands for the .codex folder itself, not for its parent, so the contents of .codex
  // are copied straight into `elsewhere`.
  fs::copy(h.home() / ".codex", moved.home() / "elsewhere", fs::copy_options::recursive);
  moved.set("CODEX_HOME", vireon::core::path_text(moved.home() / "elsewhere"));
  check(vp::scan_codex().records);
}

TEST(ScanCodex, AForkWhoseParentIsGoneKeepsTheReplayOnce) {
  FixtureHome h;
  const std::string fork = R"({"type":"session_meta","payload":{"id":"f","forked_from_id":"p"}})"
                           "\n" +
                           token_count("2024-01-15T00:00:00Z", R"("input_tokens":5,"total_tokens":5)") +
                           token_count("2024-01-15T00:01:00Z", R"("input_tokens":8,"total_tokens":8)");
  // The same fork is stored as a live and as an archived file. Counting both copies would give
  // four records instead of two.
  h.write(".codex/sessions/2024/01/15/rollout-f.jsonl", fork);
  h.write(".codex/archived_sessions/rollout-f.jsonl", fork);
  const auto res = vp::scan_codex();
  EXPECT_FALSE(res.meta.has_value());
  ASSERT_EQ(res.records.size(), 2U);  // nothing to tell the replay from: the parent's usage counts once
  // The steps are 5 and 8 - 5 = 3, which add up to the last running total.
  EXPECT_EQ(res.records[0].inp + res.records[1].inp, 8);
  // The scan's key is the thread id, a colon and the running totals, unlike the tab-separated key
  // that codex_file gives.
  EXPECT_EQ(res.records[0].key, "f:5/0/0/0/0/5");
}

TEST(WbaiFile, UsageIdsModelAndSession) {
  FixtureHome h;
  // The lines cover, in order: usage at the top level with more cached than input, a message that
  // sets the model, usage in both places, empty usage, usage without any id, and a second line for
  // m1.
  const std::string text =
      R"({"type":"function_call","id":"c1","usage":{"input_tokens":500,"cache_read_input_tokens":700,"output_tokens":9}})"
      "\n"
      R"({"type":"message","providerData":{"model":"GLM-4.6"},"sessionId":"ws","timestamp":1700000000,)"
      R"("message":{"id":"m1","usage":{"input_tokens":100,"cache_read_input_tokens":40,"cache_creation_input_tokens":3,"output_tokens":7}}})"
      "\n"
      R"({"type":"message","message":{"id":"m2","usage":{"input_tokens":1}},"usage":{"input_tokens":99}})"
      "\n"
      R"({"type":"message","message":{"usage":{}},"id":"e1"})"
      "\n"
      R"({"type":"message","usage":{"input_tokens":1}})"
      "\n"
      R"({"type":"message","message":{"id":"m1","usage":{"input_tokens":200,"cache_read_input_tokens":50}}})"
      "\n";
  const auto got = vp::wbai_file(h.write(".workbuddy-ai/projects/p/w.jsonl", text));
  // For c1 the cached 700 is cut to the input of 500, leaving inp 0, and no model is known yet.
  // The later m1 line replaces the first one whole: 200 - 50 = 150, while output 7, cache write 3,
  // the time and session "ws" are gone, yet it keeps its place before m2. For m2 the usage inside
  // `message` wins over the outer 99. The lines with empty usage or no id give no record.
  const std::vector<vp::RecordTuple> want = {
      {"workbuddy-ai", "unknown", "w.jsonl", "unknown", 0, 0, 500, 9, 0, "wbai:c1"},
      {"workbuddy-ai", "unknown", "w.jsonl", "glm-4.6", 150, 0, 50, 0, 0, "wbai:m1"},
      {"workbuddy-ai", "unknown", "w.jsonl", "glm-4.6", 1, 0, 0, 0, 0, "wbai:m2"},
  };
  EXPECT_EQ(got, want);

  // The model of one file does not carry over into the next.
  const auto other =
      vp::wbai_file(h.write(".workbuddy-ai/projects/p/v.jsonl", R"({"id":"z","usage":{"output_tokens":1}})"
                                                                "\n"));
  ASSERT_EQ(other.size(), 1U);
  EXPECT_EQ(other[0].model, "unknown");
}

TEST(ScanWorkbuddyAi, MetaAndFoldingAcrossFiles) {
  FixtureHome h;
  // A missing folder and a folder without session files are told apart in the meta, and neither is
  // an error.
  EXPECT_EQ(vp::scan_workbuddy_ai().meta->dump(), Json({{"说明", "目录不存在"}}).dump());
  h.write(".workbuddy-ai/projects/p/notes.txt", "");
  EXPECT_EQ(vp::scan_workbuddy_ai().meta->dump(), Json({{"说明", "无 jsonl 会话文件"}}).dump());

  h.write(".workbuddy-ai/projects/p/a.jsonl", R"({"id":"k","sessionId":"s","usage":{"output_tokens":1}})"
                                              "\n");
  // Same id and session as in a.jsonl, but one folder deeper: the walk has to be recursive, and
  // the two lines must become one record with output 5, not 6.
  h.write(".workbuddy-ai/projects/p/q/b.jsonl", R"({"id":"k","sessionId":"s","usage":{"output_tokens":5}})"
                                                "\n");
  const auto res = vp::scan_workbuddy_ai();
  ASSERT_EQ(res.records.size(), 1U);
  EXPECT_EQ(res.records[0].out, 5);
  Json want = Json::object();
  want["库"] = vireon::core::path_text(h.home() / ".workbuddy-ai/projects");
  // Counts the jsonl files read, not the records left after folding; notes.txt is not among them.
  want["文件"] = 2;
  EXPECT_EQ(res.meta->dump(), want.dump());
}

TEST(ScanDsh, SumsPerRequestCountsAndTakesTheLargestCacheRead) {
  FixtureHome h;
  // Input adds up to 100 + 200 + 300 + 400 = 1000 and output to 40; the chunk line is another
  // type, so its 1000 is ignored. Cache reads are not summed: 18432 is kept. The last message
  // names no model, so the one before it stands, in lower case. The start time is already the 16th
  // at +8.
  const std::string text = R"({"type":"session/start","time":"2024-01-15T23:30:00Z"})"
                           "\n" +
                           dsh_message(100, 10, 2048) +
                           R"({"type":"assistant/chunk","data":{"usage":{"inputTokens":1000}}})"
                           "\n" +
                           dsh_message(200, 10, 12288) + dsh_message(300, 10, 16384, "DeepSeek-R1") +
                           dsh_message(400, 10, 18432, "");
  h.write(".dsh/sessions/sess-a/one.zstd", zstd_frame(text));
  // No line here has a time, and the date of the other file in the same session folder is not
  // borrowed.
  h.write(".dsh/sessions/sess-a/two.zstd", zstd_frame(dsh_message(1, 2, 3)));
  const auto res = vp::scan_dsh();
  ASSERT_EQ(res.records.size(), 2U);
  const vp::R first =
      vp::make_r("dsh", "2024-01-16", "sess-a", "deepseek-r1", {1000, 0, 18432, 40, 0}, {}, "dsh:sess-a");
  const vp::R second =
      vp::make_r("dsh", "unknown", "sess-a", "deepseek-v3", {1, 0, 3, 2, 0}, {}, "dsh:sess-a");
  // Both files of the session count, under the same key, in walk order.
  EXPECT_TRUE((res.records == std::vector{first, second} || res.records == std::vector{second, first}));
  Json want = Json::object();
  want["库"] = vireon::core::path_text(h.home() / ".dsh/sessions");
  want["会话文件"] = 2;
  // Counts files with usage, so two files of one session folder count as two.
  want["有用量会话"] = 2;
  want["口径"] = "input/output 求和；cacheRead 为会话累计取末条";
  EXPECT_EQ(res.meta->dump(), want.dump());
}

TEST(ScanDsh, BrokenFilesAreSkippedAndOnlyTheFirstFrameIsRead) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::int64_t> want;  // inp of the record, when there is one
  };
  const std::string whole = zstd_frame(dsh_message(7, 1, 1));
  // A truncated frame gives nothing at all, not the part that could be decoded. After one complete
  // frame, whatever follows is ignored: with the second frame read as well, inp would be 1007
  // instead of 7.
  const Case cases[] = {
      {"plain text, not zstd", dsh_message(7, 1, 1), {}},
      {"empty file", "", {}},
      {"truncated frame", whole.substr(0, whole.size() - 3), {}},
      {"a second frame is not read", whole + zstd_frame(dsh_message(1000, 1, 1)), {7}},
      {"garbage after the first frame", whole + "\x01\x02garbage", {7}},
      // Lines are strict UTF-8 here: a broken one is skipped, not repaired.
      {"broken UTF-8 line",
       zstd_frame(
           "{\"type\":\"assistant/message\",\"x\":\"\xff\",\"data\":{\"usage\":{\"inputTokens\":9}}}\n" +
           dsh_message(7, 1, 1)),
       {7}},
      {"date line that is no object", zstd_frame("42\n" + dsh_message(7, 1, 1)), {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHome h;
    h.write(".dsh/sessions/s/f.zstd", c.bytes);
    const auto res = vp::scan_dsh();
    ASSERT_EQ(res.records.size(), c.want.size());
    if (!c.want.empty()) {
      EXPECT_EQ(res.records[0].inp, c.want[0]);
      EXPECT_EQ(res.records[0].date, "unknown");
    }
    // A file that yields no record is still counted as a session file.
    EXPECT_EQ((*res.meta)["会话文件"], 1);
  }
}

// A compressed frame of `head`, then `fill` repeated `times` times, then `tail`, made by streaming so
// that the decoded text is never held whole: a small file that decodes to hundreds of megabytes.
std::string zstd_bomb(const std::string& head, const std::string& fill, std::size_t times,
                      const std::string& tail) {
  // The deleter frees the context on every way out of the function.
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  std::string out;
  std::string chunk(ZSTD_CStreamOutSize(), '\0');
  auto feed = [&](const std::string& in, ZSTD_EndDirective end) {
    // The compressor advances `ib.pos` as it consumes input, so the buffer is set up once per call
    // while the output buffer is renewed on each pass.
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    for (;;) {
      ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx.get(), &ob, &ib, end);
      EXPECT_FALSE(ZSTD_isError(left));
      out.append(chunk.data(), ob.pos);
      // With ZSTD_e_end the return value is what remains to be flushed, so only 0 means the frame
      // is complete. With ZSTD_e_continue it is enough that the input was taken; output may stay
      // in the context until a later call. An error must return too, or the loop might never end.
      if (ZSTD_isError(left) || (end == ZSTD_e_end ? left == 0 : ib.pos == ib.size)) return;
    }
  };
  feed(head, ZSTD_e_continue);
  for (std::size_t i = 0; i < times; ++i) feed(fill, ZSTD_e_continue);
  // Only the last piece ends the frame. Ending it earlier would split the data into several
  // frames, and the scanner reads just the first.
  feed(tail, ZSTD_e_end);
  return out;
}

TEST(ScanDsh, CompressionBombsAreCutShortAndTheGoodFilesStillCount) {
  // One MiB without a newline, so repeating it 100 times keeps extending the same line.
  const std::string mib(std::size_t{1} << 20, 'a');
  FixtureHome h;
  // One line of 100 MiB between two usage lines: the line is dropped as it streams by.
  h.write(".dsh/sessions/long/f.zstd",
          zstd_bomb(dsh_message(5, 1, 1) + R"({"type":"assistant/message","x":")", mib, 100,
                    "\"}\n" + dsh_message(7, 1, 1)));
  // 300 MiB of short lines: the file is given up once it decodes past the cap.
  h.write(".dsh/sessions/big/f.zstd",
          zstd_bomb(dsh_message(9, 1, 1), std::string(1023, 'b') + "\n", 300 * 1024, dsh_message(1, 0, 0)));
  h.write(".dsh/sessions/good/f.zstd", zstd_frame(dsh_message(3, 1, 1)));
  // The file is tiny on disk, so a limit on file size would not catch it; only counting the
  // decoded bytes does.
  EXPECT_LT(fs::file_size(h.home() / ".dsh/sessions/big/f.zstd"), 200'000u);

  const auto res = vp::scan_dsh();
  std::map<std::string, std::int64_t> inp;
  for (const auto& r : res.records) inp[r.session] = r.inp;
  // `long` keeps the usage on both sides of the dropped line, 5 + 7 = 12. `big` is missing
  // altogether: the 9 read before the cap was reached is discarded with the rest of the file.
  EXPECT_EQ(inp, (std::map<std::string, std::int64_t>{{"good", 3}, {"long", 12}}));
  // The 300 MiB file is over the file cap of 256 MiB, and the 100 MiB line is over the line cap of
  // 64 MiB. The two are counted separately in one note.
  const std::string note = "1 个会话文件解压后超过 256 MiB，未计入；1 行超过 64 MiB，已跳过";
  EXPECT_EQ((*res.meta)["跳过"], note);
  // The same text is also kept outside the result, under the source's name, so a later scan has to
  // clear it.
  EXPECT_EQ(vp::skip_notes::get("dsh"), note);

  // The note goes once the files are gone.
  fs::remove_all(h.home() / ".dsh/sessions/long");
  fs::remove_all(h.home() / ".dsh/sessions/big");
  const auto again = vp::scan_dsh();
  EXPECT_FALSE(again.meta->contains("跳过"));
  EXPECT_EQ(vp::skip_notes::get("dsh"), std::nullopt);
}

TEST(ScanDsh, DateFromNestedTimeAndMissingFolders) {
  FixtureHome h;
  EXPECT_EQ(vp::scan_dsh().meta->dump(), Json({{"说明", "目录不存在"}}).dump());
  // Creates the sessions folder with a file of the wrong kind, which moves the answer from "no
  // folder" to "no session files".
  h.write(".dsh/sessions/s/readme.txt", "");
  EXPECT_EQ(vp::scan_dsh().meta->dump(), Json({{"说明", "无 zstd 会话文件"}}).dump());

  // The empty outer time is passed over for the one inside `data`, given in milliseconds.
  // 1700000000000 is 22:13 UTC on 14 November 2023, already the 15th at +8.
  h.write(".dsh/sessions/s/f.zstd", zstd_frame(R"({"time":"","data":{"time":1700000000000}})"
                                               "\n" +
                                               dsh_message(1, 1, 1)));
  const auto res = vp::scan_dsh();
  ASSERT_EQ(res.records.size(), 1U);
  EXPECT_EQ(res.records[0].date, "2023-11-15");
}

// Each source's fixture home, laid out relative to HOME (home/) or APPDATA (appdata/), gives the
// records of its expected.json.
TEST(SessionLogFixtures, EverySourceReadsItsFixtureHome) {
  struct Source {
    const char* dir;
    vp::ScanResult (*scan)();
  };
  // `dir` must equal the folder name under tests/fixtures, since it is used both for the lookup
  // and for the path. A new source needs a row here and a fixture home.
  const Source sources[] = {
      {"claude", vp::scan_claude},
      {"codex", vp::scan_codex},
      {"mhagent", vp::scan_mha_agent},
      {"workbuddy", vp::scan_workbuddy},
      {"workbuddy_ai", vp::scan_workbuddy_ai},
      {"dsh", vp::scan_dsh},
      {"gemini", vp::scan_gemini},
      {"cline", vp::scan_cline},
  };
  // Every fixture home of tests/fixtures/ runs, and each has its scanner in the table above.
  const std::vector<std::string> dirs = vireon::testing::fixture_dirs(vireon::testing::holds_home);
  // The lookup below catches a folder without a scanner; the equal count catches a row whose
  // folder is missing.
  EXPECT_EQ(dirs.size(), std::size(sources));
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    const auto it =
        std::find_if(std::begin(sources), std::end(sources), [&](const Source& s) { return dir == s.dir; });
    ASSERT_NE(it, std::end(sources)) << "no scanner for fixture folder " << dir;
    const Source& s = *it;
    // A new home per source, so one source's logs cannot show up in the next one's scan.
    FixtureHome h;
    const fs::path src = fs::path(VIREON_FIXTURES) / s.dir;
    // A fixture may have either folder or both; one that is absent is skipped.
    for (const char* base : {"home", "appdata"}) {
      if (fs::exists(src / base)) {
        fs::copy(src / base, h.root() / base,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      }
    }
    testing::internal::CaptureStdout();
    const vp::ScanResult res = s.scan();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // scanners never print
    // A scan without meta is written as null, so the golden can tell it from an empty object.
    Json got{{"meta", res.meta ? *res.meta : Json()}, {"records", Json::array()}};
    for (const vp::R& r : res.records) got["records"].push_back(record_json(r));
    // Any non-empty value rewrites expected.json in the fixture folder before it is compared. Such
    // a run reads back what it has just written, so the change in the file itself is what has to
    // be checked.
    if (const char* update = std::getenv("VIREON_UPDATE_GOLDEN"); update != nullptr && *update != '\0') {
      std::string out = got.dump(1);
      for (const auto& [key, folder] : {std::pair{"{appdata}", h.appdata()}, std::pair{"{home}", h.home()}}) {
        const std::string shown = vireon::core::path_text(folder);
        // Puts placeholders in place of this run's folders, which differ from run to run. The
        // search can resume at the same position because the placeholder does not contain the path
        // it replaced.
        for (std::size_t at = out.find(shown); at != std::string::npos; at = out.find(shown, at))
          out.replace(at, shown.size(), key);
      }
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before the file is read again below.
      std::ofstream(src / "expected.json", std::ios::binary) << out << "\n";
    }
    std::string text = read_text(src / "expected.json");
    // Placeholders are filled in before parsing, as text inside JSON strings. Parsing and dumping
    // the golden again makes its own spacing irrelevant, while both sides are printed with the
    // same indentation for a readable diff.
    EXPECT_EQ(got.dump(1), Json::parse(h.fill_placeholders(text, /*json=*/true)).dump(1));
  }
}
