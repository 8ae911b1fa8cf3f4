// The Claude Code shaped scanners (Claude Code, MHAgent, WorkBuddy), the folder walk and the
// line reader underneath every session-log scanner.
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/logs/scan_log_common.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/paths.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/print_records.hpp"
#include "tests/support/special_files.hpp"

namespace vp = vireon::collect;
namespace ls = vireon::collect::logscan;
namespace fs = std::filesystem;
using vireon::testing::FixtureHome;
using namespace std::literals;

namespace {

// Writes hand-made log lines into the temporary home of a FixtureHome, runs a scanner or file
// parser on them and compares the records with expected values. Most cases build a line from
// usage_msg inside assistant, write it with claude_lines or the fixture, and state the result
// through tuple. The whole-scan tests pass no path: the scanners find their folders from the home
// and environment the fixture sets up, so the fixture must exist, and its files be written, before
// the scan runs. The last tests call the folder walk and the word prefilter directly.
constexpr std::int64_t TOP = INT64_MAX;

// An assistant line of Claude Code with the given message body (members inside "message").
std::string assistant(const std::string& message,
                      const std::string& extra = R"("sessionId":"s1","uuid":"u1")") {
  // The extra text is spliced between two commas, so it must hold at least one member and carry no
  // comma at either end; otherwise the line is broken JSON and the parser drops it.
  return R"({"type":"assistant",)" + extra + R"(,"timestamp":"2024-01-15T23:30:00Z","message":{)" + message +
         "}}";
}

// The id is wrapped in quotes here, while model must bring its own, as the default does. The usage
// argument is a bare member list without braces. A case that needs a missing or numeric id writes
// the message body by hand instead.
std::string usage_msg(const std::string& id, const std::string& usage,
                      const std::string& model = R"("claude-x")") {
  return R"("id":")" + id + R"(","model":)" + model + R"(,"usage":{)" + usage + "}";
}

// The default date is the day after the UTC time stamp: 23:30Z on the 15th is already the 16th in
// a zone at least half an hour ahead of UTC. The expected day is therefore a local one, and a test
// environment running in plain UTC would not match it.
vp::RecordTuple tuple(std::string key, std::int64_t inp, std::int64_t cw, std::int64_t cr, std::int64_t out,
                      std::int64_t think = 0, std::string model = "claude-x", std::string session = "s1",
                      std::string date = "2024-01-16") {
  // The lines' time stamp, 2024-01-15T23:30:00Z, wherever the date is known.
  const std::int64_t ts = date == "unknown" ? 0 : 1705361400;
  // The values are positional, so their order must follow the fields of RecordTuple, not the
  // parameters above, where the key comes first. The project and the one-hour cache write stay at
  // their defaults; cases that need them set them afterwards.
  return {"claude-code",
          std::move(date),
          std::move(session),
          std::move(model),
          inp,
          cw,
          cr,
          out,
          think,
          std::move(key),
          ts};
}

// The path is the same on each call, so the cases below take a fresh fixture for each line they
// try.
std::vector<vp::RecordTuple> claude_lines(const FixtureHome& h, const std::string& content) {
  return vp::claude_file(h.write(".claude/projects/p/s.jsonl", content));
}

}  // namespace

TEST(ClaudeFile, RepeatedMessageIdCountsOnceWithItsLastUsageAtItsFirstPlace) {
  FixtureHome h;
  const std::string text =
      assistant(usage_msg("m1", R"("input_tokens":1,"output_tokens":1)")) + "\n" +
      assistant(usage_msg("m2", R"("input_tokens":5,"output_tokens":5)")) + "\n" +
      assistant(usage_msg("m1", R"("input_tokens":2,"output_tokens":2)")) + "\n" +
      assistant(usage_msg("m1",
                          R"("input_tokens":3,"cache_creation_input_tokens":4,"cache_read_input_tokens":5,)"
                          R"("output_tokens":6,"output_tokens_details":{"thinking_tokens":7})")) +
      "\n";
  // The last m1 line replaces the earlier ones whole: input is 3, not the sum 1+2+3. It keeps the
  // first place, so m1 still comes before m2.
  EXPECT_EQ(claude_lines(h, text), (std::vector{tuple("m1", 3, 4, 5, 6, 7), tuple("m2", 5, 0, 0, 5)}));
}

// Feeds one line at a time to the parser and checks both which lines are taken and how their
// fields are filled. The default extra members of assistant() supply the uuid "u1" that the first
// two cases fall back on; the third replaces them to leave no key at all.
TEST(ClaudeFile, LineSelectionAndFieldRules) {
  struct Case {
    const char* name;
    std::string line;
    // An empty list means that the line must be dropped without an error.
    std::vector<vp::RecordTuple> want;
  };
  const std::string u = R"("input_tokens":10,"output_tokens":2)";
  const Case cases[] = {
      {"uuid stands in for a missing id",
       assistant(R"("model":"claude-x","usage":{)" + u + "}"),
       {tuple("u1", 10, 0, 0, 2)}},
      {"uuid stands in for an empty id",
       assistant(R"("id":"","model":"claude-x","usage":{)" + u + "}"),
       {tuple("u1", 10, 0, 0, 2)}},
      {"neither id nor uuid",
       assistant(R"("model":"claude-x","usage":{)" + u + "}", R"("sessionId":"s1")"),
       {}},
      {"not an assistant line",
       R"({"type":"user","uuid":"u","message":{"id":"m","usage":{"input_tokens":1}}})",
       {}},
      {"usage is not an object", assistant(R"("id":"m","usage":"input_tokens")"), {}},
      {"message is not an object", R"({"type":"assistant","uuid":"u","message":"usage"})", {}},
      {"not an object at all", R"(["assistant","usage"])", {}},
      {"numeric id is keyed by its digits",
       assistant(R"("id":42,"model":"claude-x","usage":{)" + u + "}"),
       {tuple("42", 10, 0, 0, 2)}},
      {"model lower-cased",
       assistant(usage_msg("m", u, R"("Claude-Opus-4")")),
       {tuple("m", 10, 0, 0, 2, 0, "claude-opus-4")}},
      {"missing model",
       assistant(R"("id":"m","usage":{)" + u + "}"),
       {tuple("m", 10, 0, 0, 2, 0, "unknown")}},
      {"no session, no timestamp",
       R"({"type":"assistant","message":{"id":"m","usage":{"output_tokens":1}}})",
       {tuple("m", 0, 0, 0, 1, 0, "unknown", "", "unknown")}},
      // The last of repeated member names counts, at every level.
      {"repeated members",
       R"({"type":"user","type":"assistant","uuid":"u","message":{"id":"a","id":"b",)"
       R"("usage":{"input_tokens":1},"usage":{"input_tokens":7,"input_tokens":8}}})",
       {tuple("b", 8, 0, 0, 0, 0, "unknown", "", "unknown")}},
      // Member names and values written with escapes are the same names.
      {"escaped names",
       R"({"type":"assist\u0061nt","uuid":"u","message":{"id":"m","\u0075sage":{"output_tokens":3}}})",
       {tuple("m", 0, 0, 0, 3, 0, "unknown", "", "unknown")}},
      {"the project and the one-hour cache write",
       R"({"type":"assistant","uuid":"u","cwd":"/home/dev/app","message":{"id":"m","usage":{"cache_creation_input_tokens":9,)"
       R"("cache_creation":{"ephemeral_5m_input_tokens":3,"ephemeral_1h_input_tokens":6}}}})",
       {[] {
         // tuple() has no parameter for the project or the one-hour share, so a lambda fills them
         // in. The share is part of the write, not an addition to it: cw stays 9, of which 6 are
         // one-hour tokens.
         vp::RecordTuple t = tuple("m", 0, 9, 0, 0, 0, "unknown", "", "unknown");
         t.project = "/home/dev/app";
         t.cw_1h = 6;
         return t;
       }()}},
      {"a one-hour write larger than the write is cut to it",
       R"({"type":"assistant","uuid":"u","message":{"id":"m","usage":{"cache_creation_input_tokens":2,)"
       R"("cache_creation":{"ephemeral_1h_input_tokens":6}}}})",
       {[] {
         // The line claims 6 one-hour tokens out of a write of 2, so the share becomes min(6, 2) =
         // 2. This keeps cw_1h from exceeding cw.
         vp::RecordTuple t = tuple("m", 0, 2, 0, 0, 0, "unknown", "", "unknown");
         t.cw_1h = 2;
         return t;
       }()}},
      {"NaN makes the line invalid", assistant(R"("id":"m","usage":{"input_tokens":NaN})"), {}},
      {"truncated line", assistant(usage_msg("m", u)).substr(0, 60), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHome h;
    EXPECT_EQ(claude_lines(h, c.line + "\n"), c.want);
  }
}

// Checks how one JSON value becomes a count: fractions are cut off, negatives become 0, values
// above the signed 64-bit range are clamped to its maximum, and anything that is not a number
// gives 0, even a string of digits.
TEST(ClaudeFile, CountsAreReadByTheCountRule) {
  struct Case {
    // Raw JSON text, spliced in unquoted; the string case therefore carries its own quotes.
    const char* value;
    std::int64_t want;
  };
  // 18446744073709551615 is the largest unsigned 64-bit value. It parses as an integer but does
  // not fit the signed result, so a plain cast would turn it into -1 instead of TOP.
  const Case cases[] = {
      {"12.9", 12},
      {"-5", 0},
      {"0", 0},
      {R"("123")", 0},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
      {"1e30", TOP},
      {"18446744073709551615", TOP},
      {"123456789012345678901234567890", TOP},  // beyond 64 bits: read as a real, clamped
      {"-123456789012345678901234567890", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    FixtureHome h;
    const auto got = claude_lines(
        h, assistant(usage_msg("m", std::string(R"("input_tokens":)") + c.value + R"(,"output_tokens":1)")));
    // An odd count must not cost the line its other fields: the record is still there and its
    // output count is still 1.
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].inp, c.want);
    EXPECT_EQ(got[0].out, 1);
  }
}

// Puts good lines m1 to m6 between damaged ones in a single file, so a reader that loses its place
// after bad input shows up as a missing or misnumbered record.
TEST(ClaudeFile, BadBytesAndLineEndings) {
  FixtureHome h;
  const std::string good = assistant(usage_msg("m1", R"("output_tokens":1)"));
  std::string text;
  text += "\xEF\xBB\xBF" + good + "\r\n";  // byte-order mark, CR LF
  text += assistant(usage_msg("m2", R"("output_tokens":2)"), "\"sessionId\":\"s\xff\"") +
          "\r";  // broken UTF-8, CR
  // The sv suffix keeps the length of the literal. As a plain C string it would end at its leading
  // zero byte and nothing would be appended. The preceding line ends in a lone CR, so this garbage
  // also proves that CR by itself ends a line.
  text += "\x00\x01\x02 binary \xfe\xff garbage\n"sv;
  text +=
      assistant(usage_msg("m3", R"("output_tokens":3)"), R"("sessionId":"\ud83d")") + "\n";  // lone surrogate
  // The first two bytes are a no-break space in UTF-8, which is not JSON white space, so it has to
  // be trimmed before parsing.
  text += "\xC2\xA0 " + assistant(usage_msg("m4", R"("output_tokens":4)")) + " \t\n";  // surrounding blanks
  text += std::string(3 << 20, 'x') + "\n";                                            // long garbage line
  // It starts like an object but is not closed, so a check of the opening brace is not enough to
  // reject it.
  text += "{" + std::string(3 << 20, ' ') + "\n";                                      // long broken object
  // The 3 MiB of padding belong to a valid line, so length alone must not be a reason to skip one.
  text += assistant(usage_msg("m5", R"("output_tokens":5)"),
                    R"("sessionId":"s1","pad":")" + std::string(3 << 20, 'p') + "\"") +
          "\n";                                                // long line that counts
  text += assistant(usage_msg("m6", R"("output_tokens":6)"));  // last line without an ending
  const auto got = claude_lines(h, text);
  ASSERT_EQ(got.size(), 6U);
  // The number in the key and the output count both follow the position, so this checks order and
  // content together.
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].key, "m" + std::to_string(i + 1));
    EXPECT_EQ(got[i].out, static_cast<std::int64_t>(i + 1));
  }
  // The stray byte FF becomes U+FFFD, written EF BF BD in UTF-8. The lone surrogate escape is
  // replaced the same way, so both sessions come out as valid UTF-8.
  EXPECT_EQ(got[1].session, "s\xEF\xBF\xBD");
  EXPECT_EQ(got[2].session, "\xEF\xBF\xBD");
}

TEST(ScanClaude, SameMessageIdInTwoFilesCountsOnce) {
  FixtureHome h;
  h.write(".claude/projects/a/one.jsonl", assistant(usage_msg("m1", R"("output_tokens":1)")) + "\n" +
                                              assistant(usage_msg("m2", R"("output_tokens":2)")) + "\n");
  // This file must be read after one.jsonl for its count of 9 to win. The walk guarantees that by
  // giving a folder's own files before those of its subfolders.
  h.write(".claude/projects/a/sub/two.jsonl", assistant(usage_msg("m1", R"("output_tokens":9)")) + "\n");
  // The ending is compared with case, so m3 must not appear in the result.
  h.write(".claude/projects/a/skip.JSONL", assistant(usage_msg("m3", R"("output_tokens":3)")) + "\n");
  const auto res = vp::scan_claude();
  EXPECT_FALSE(res.meta.has_value());
  ASSERT_EQ(res.records.size(), 2U);
  EXPECT_EQ(res.records[0].key, "m1");
  EXPECT_EQ(res.records[0].out, 9);  // the file read last wins, at the place of the first
  EXPECT_EQ(res.records[1].key, "m2");
  EXPECT_EQ(res.records[0].agent, "claude-code");
}

TEST(ScanClaude, MissingRootGivesNothing) {
  FixtureHome h;
  EXPECT_TRUE(vp::scan_claude().records.empty());
  // Now the root exists but is a regular file; the scan has to treat it like a missing folder
  // rather than fail.
  h.write(".claude/projects", "a file where the folder should be");
  EXPECT_TRUE(vp::scan_claude().records.empty());
}

TEST(ScanClaude, EveryConfigurationFolderIsReadAndAMessageCountsOnce) {
  // Where each folder comes from, and the messages found: m1 is in every folder (a resumed session
  // copied along), the others in one each.
  FixtureHome h;
  // The blank inside "cfg a" shows that the list is split at commas and trimmed only at the ends
  // of an entry.
  const fs::path a = h.root() / "cfg a", b = h.root() / "cfg-b";
  const auto log = [](const std::string& id) {
    return assistant(usage_msg(id, R"("output_tokens":1)")) + "\n";
  };
  h.write(a / "projects/p/s.jsonl", log("m1") + log("a1"));
  h.write(b / "projects/p/s.jsonl", log("m1") + log("b1"));
  h.write(".config/claude/projects/p/s.jsonl", log("m1") + log("x1"));
  h.write(".claude/projects/p/s.jsonl", log("m1") + log("h1"));
  h.write(".claude/transcripts/t.jsonl", log("t1"));
  h.write(h.root() / "xdg/claude/projects/p/s.jsonl", log("m1") + log("y1"));
  // Returning a set makes the checks independent of the order of folders, but it also hides
  // repeated keys. The record count is therefore checked separately.
  const auto keys = [] {
    std::set<std::string> out;
    for (const vp::R& r : vp::scan_claude().records) out.insert(r.key);
    return out;
  };
  // HOME alone: ~/.config/claude and ~/.claude.
  EXPECT_EQ(keys(), (std::set<std::string>{"m1", "x1", "h1", "t1"}));
  // Both home folders hold m1, yet there are four records for four distinct keys, so the message
  // was folded across roots.
  EXPECT_EQ(vp::scan_claude().records.size(), 4U);
  // A comma-separated list (blanks around entries, an empty entry, a folder named twice).
  h.set("CLAUDE_CONFIG_DIR",
        vireon::core::path_text(a) + " , ," + vireon::core::path_text(b) + "," + vireon::core::path_text(a));
  // The listed folders are added to the home ones rather than replacing them: x1, h1 and t1 are
  // still found beside a1 and b1.
  EXPECT_EQ(keys(), (std::set<std::string>{"m1", "a1", "b1", "x1", "h1", "t1"}));
  // XDG_CONFIG_HOME moves the XDG folder; a relative value is ignored.
  h.set("XDG_CONFIG_HOME", vireon::core::path_text(h.root() / "xdg"));
  // CLAUDE_CONFIG_DIR is still set from the step before. Only the XDG part changes: y1 takes the
  // place of x1, and ~/.claude is unaffected.
  EXPECT_EQ(keys(), (std::set<std::string>{"m1", "a1", "b1", "y1", "h1", "t1"}));
  h.set("XDG_CONFIG_HOME", "relative/xdg");
  EXPECT_EQ(keys(), (std::set<std::string>{"m1", "a1", "b1", "x1", "h1", "t1"}));
}

// The report lines of a scan as the audit prints them, one per line.
std::string report_text(const vp::ScanResult& res) {
  std::string s;
  for (const std::string& line : res.report) s += line + "\n";
  return s;
}

TEST(ClaudeLike, MhAgentWithoutFolderGivesRootMetaAndPrintsNothing) {
  FixtureHome h;
  testing::internal::CaptureStdout();
  const auto res = vp::scan_mha_agent();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(res.report.empty());
  EXPECT_TRUE(res.records.empty());
  ASSERT_TRUE(res.meta.has_value());
  // The meta data names the folder that was looked for even though it does not exist.
  EXPECT_EQ(res.meta->dump(),
            vp::Json({{"库", vireon::core::path_text(h.appdata() / "MHAgent/.claude/projects")}}).dump());
}

// Checks that folding by message id works over the whole tree and that the prefix is part of the
// final key. The .txt file holds a valid line, but its ending keeps it out of both the records and
// the file count of 2.
TEST(ClaudeLike, MhAgentPrefixesKeysFoldsAcrossFilesAndReportsTheFileCount) {
  FixtureHome h;
  const fs::path root = h.appdata() / "MHAgent/.claude/projects";
  h.write(root / "p/a.jsonl", assistant(usage_msg("m1", R"("output_tokens":1)")) + "\n");
  h.write(root / "p/q/b.jsonl", assistant(usage_msg("m1", R"("output_tokens":4)")) + "\n" +
                                    assistant(usage_msg("m2", R"("output_tokens":2)")) + "\n");
  h.write(root / "p/c.txt", assistant(usage_msg("m3", R"("output_tokens":3)")) + "\n");
  testing::internal::CaptureStdout();
  const auto res = vp::scan_mha_agent();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the audit prints the report line
  EXPECT_EQ(report_text(res), "     (2 个 jsonl 文件)\n");
  ASSERT_EQ(res.records.size(), 2U);
  // The output count is 4, from the later file, while the record stands first because m1 was first
  // seen in a.jsonl. The time stamp is assigned afterwards, as it is not among the arguments given
  // to make_r.
  vp::R want = vp::make_r("mhagent", "2024-01-16", "s1", "claude-x", {0, 0, 0, 4, 0}, {}, "mha:m1");
  want.ts = 1705361400;
  EXPECT_EQ(res.records[0], want);
  EXPECT_EQ(res.records[1].key, "mha:m2");
}

// Scans twice with one fixture, first without the folder and then with a log in it, since the meta
// data differs: a bare note in the first case, the path and another note in the second.
TEST(ClaudeLike, WorkBuddyMetaForPresentAndMissingFolders) {
  FixtureHome h;
  auto res = vp::scan_workbuddy();
  EXPECT_TRUE(res.records.empty());
  EXPECT_EQ(res.meta->dump(), vp::Json({{"说明", "目录不可读或不存在"}}).dump());

  h.write(".workbuddy/projects/p/a.jsonl", assistant(usage_msg("m1", R"("output_tokens":1)")) + "\n");
  testing::internal::CaptureStdout();
  res = vp::scan_workbuddy();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(report_text(res), "     (1 个 jsonl 文件)\n");
  ASSERT_EQ(res.records.size(), 1U);
  EXPECT_EQ(res.records[0].agent, "workbuddy");
  EXPECT_EQ(res.records[0].key, "wb:m1");
  vp::Json want = vp::Json::object();
  want["库"] = vireon::core::path_text(h.home() / ".workbuddy/projects");
  want["说明"] = "与 Claude Code 同构；此前被沙箱工具层拦截，本轮经本地进程读取";
  EXPECT_EQ(res.meta->dump(), want.dump());
}

// Builds a tree with near-miss endings and four kinds of links, then checks which files the walk
// lists and in what order.
TEST(Walk, TopDownOwnFilesFirstEndingsExactLinksToFoldersNotEntered) {
  VIREON_SKIP_WITHOUT_LINKS();
  FixtureHome h;
  const fs::path root = h.home() / "r";
  h.write(root / "a/b/deep.jsonl", "");
  h.write(root / "a/mid.jsonl", "");
  h.write(root / "top.jsonl", "");
  h.write(root / "top.jsonl.bak", "");
  h.write(root / "UP.JSONL", "");
  // The whole name equals the ending, and that is enough for the file to be taken.
  h.write(root / ".jsonl", "");
  // Entering this link would lead back to the root and on into itself; entering the alias below
  // would list the files of a/b a second time.
  fs::create_directory_symlink(root, root / "a/loop");                // a link loop
  fs::create_directory_symlink(root / "a/b", root / "alias");         // the same folder twice
  fs::create_symlink(root / "top.jsonl", root / "a/b/linked.jsonl");  // links to files are taken
  // The link has no target but is still listed: the walk goes by the name and leaves a failed open
  // to whoever reads the file.
  fs::create_symlink(root / "gone", root / "a/b/dangling.jsonl");

  const auto got = ls::walk_files(root, ".jsonl");
  std::vector<std::string> rel;
  for (const auto& p : got) rel.push_back(p.lexically_relative(root).string());
  // Within one folder the listing order of the file system is kept: compare as sets per folder.
  ASSERT_EQ(rel.size(), 6U);
  // The root's own two files must come first, in either order. The single file of "a" follows,
  // then the three of a/b.
  const std::vector<std::string> own(rel.begin(), rel.begin() + 2);
  EXPECT_TRUE((own == std::vector<std::string>{"top.jsonl", ".jsonl"} ||
               own == std::vector<std::string>{".jsonl", "top.jsonl"}));
  EXPECT_EQ(rel[2], "a/mid.jsonl");
  std::vector<std::string> deep(rel.begin() + 3, rel.end());
  // Sorting removes the file system's listing order, which the walk does not promise to change.
  std::sort(deep.begin(), deep.end());
  EXPECT_EQ(deep, (std::vector<std::string>{"a/b/dangling.jsonl", "a/b/deep.jsonl", "a/b/linked.jsonl"}));

  EXPECT_TRUE(ls::walk_files(h.home() / "missing", ".jsonl").empty());
  EXPECT_TRUE(ls::walk_files(root / "top.jsonl", ".jsonl").empty());
}

TEST(Walk, UnreadableFolderIsPassedOver) {
  FixtureHome h;
  const fs::path root = h.home() / "r";
  h.write(root / "shut/x.jsonl", "");
  h.write(root / "open/y.jsonl", "");
#ifdef _WIN32
  GTEST_SKIP() << "an unreadable folder needs an access list that denies this account; fs::permissions "
                  "only sets the read-only flag on Windows";
#else
  ::chmod((root / "shut").c_str(), 0);
  // Holds when the walk went past the closed folder and still found the file in the open one,
  // whichever of the two was listed first.
  auto walk_ok = [&root] {
    const auto got = ls::walk_files(root, ".jsonl");
    return got.size() == 1 && got[0].filename() == "y.jsonl";
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(walk_ok());
  } else {
    // Permissions do not bind the superuser: walk as an unprivileged user in a child process.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code: 0 for a correct walk, 1 for a wrong one, 2 if it
    // could not drop its rights. It leaves by _exit, which runs no destructors or exit handlers,
    // so it does not carry on as a second copy of the test run.
    if (pid == 0) {
      // The group has to change first: once the user id is given up, the process no longer has the
      // right to change its group.
      const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
      ::_exit(dropped ? (walk_ok() ? 0 : 1) : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  ::chmod((root / "shut").c_str(), 0755);
#endif
}

// Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
// scanner that opened it like a log would hang the test instead of failing it.
TEST(Walk, FifoWithALogNameNeitherBlocksNorCounts) {
  FixtureHome h;
  const fs::path dir = h.home() / ".claude/projects/p";
  // The folder is made by hand because the pipe goes into it before the fixture writes its first
  // file there.
  fs::create_directories(dir);
  if (!vireon::testing::fifos_in_folders()) GTEST_SKIP() << "Windows has no FIFO that can sit in a folder";
  ASSERT_FALSE(vireon::testing::make_special_file(dir / "pipe.jsonl").empty());
  h.write(dir / "real.jsonl", assistant(usage_msg("m1", R"("output_tokens":1)")) + "\n");
  const auto res = vp::scan_claude();
  ASSERT_EQ(res.records.size(), 1U);
  EXPECT_EQ(res.records[0].key, "m1");
}

// Checks the quick word test that lets a parser skip lines without parsing them. A false "no"
// would lose records, so escaped spellings of the word must be found.
TEST(Prefilter, MayHoldIsExactAboutEscapes) {
  struct Case {
    std::string_view line, word;
    bool want;
  };
  const Case cases[] = {
      {R"({"usage":1})", "usage", true},
      {R"({"us\u0061ge":1})", "usage", true},
      {R"({"us\u0041ge":1})", "usage", false},  // 'A' is no letter of the word
      {R"({"type":"assistant\/message"})", "assistant/message", true},
      {R"({"x":"use\nage\u001b[0m\u00e9"})", "usage", false},  // escapes of other characters
      {R"({"x":"\u00")", "usage", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ls::may_hold(c.line, c.word), c.want);
  }
}
