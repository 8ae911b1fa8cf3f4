// Cached scanning: a cached run gives exactly the records of a cache-less one through every kind of
// change, the source-level answers and their notes, the listings, and per-file reuse.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "collect/cache/cached_scan.hpp"
#include "collect/cache/scan_cache.hpp"
#include "collect/logs/resume.hpp"
#include "collect/run/sources.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "db_fixtures.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/print_records.hpp"
#include "tests/support/special_files.hpp"

namespace vireon::collect {
namespace {

namespace sc = scan_cache;

// Shared by the tests below. The home member is built before SetUp runs and destroyed after
// TearDown, so both restarts happen while the fixture home is in place. The enabled switch
// outlives a single test, so it must be put back here.
class Cached : public ::testing::Test {
 protected:
  void SetUp() override { sc::testing::restart(); }
  void TearDown() override {
    // The test on wrapping ends with the cache switched off; without this line the tests after it
    // would run uncached and their hit counts would fail.
    sc::set_enabled(true);
    sc::testing::restart();
  }
  testing::FixtureHome home;
};

// Puts records in a fixed order so that two runs can be compared with plain equality, whatever
// order the records were gathered in. The agent comes first, which keeps the records of one source
// together. The vector is taken by value, so callers can move into it.
std::vector<R> sorted(std::vector<R> recs) {
  std::sort(recs.begin(), recs.end(), [](const R& a, const R& b) {
    return std::tie(a.agent, a.key, a.session, a.date, a.model, a.inp, a.out) <
           std::tie(b.agent, b.key, b.session, b.date, b.model, b.inp, b.out);
  });
  return recs;
}

// The records of a run as tuples: a stored record keeps its ten values, not the note that some
// scanners attach and nothing after the collection reads.
std::vector<RecordTuple> run_records(bool cached) {
  // The switch is set before the run because sources are wrapped with the cache only while it is
  // on. With false this yields the reference result; with true it yields the result under test.
  sc::set_enabled(cached);
  RunResult r = run_all_sources(4, true);
  // The streamed operands are evaluated only when the check fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(r.errors.empty()) << r.errors.front().agent << ": " << r.errors.front().error;
  // A cached run is flushed at once, since the restart steps expect answers from the store
  // straight after this process state is reset. A run with the cache off skips the flush.
  if (cached) flush_cache();
  // Callers look at the store and its counters between runs, so the cache is left on whichever
  // kind of run this was.
  sc::set_enabled(true);
  std::vector<RecordTuple> out;
  for (const R& rec : sorted(std::move(r.records))) out.push_back(rec_tuple(rec));
  return out;
}

// Sets the modification time; Windows keeps it in 100 ns steps, so `nsec` is rounded down there.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  using namespace std::chrono;
  // The time is given in Unix seconds, while fs::last_write_time wants the file clock, which may
  // have another epoch and tick; hence the conversion and the cast. With 100 ns ticks an nsec of 5
  // becomes 0, and it does so on each call, so pinning the same time twice still gives equal
  // times.
  const sys_time<nanoseconds> at{seconds(sec) + nanoseconds(nsec)};
  std::error_code ec;
  fs::last_write_time(p, time_point_cast<fs::file_time_type::duration>(file_clock::from_sys(at)), ec);
  // A fatal assertion needs a function returning void, and it leaves only this helper: the calling
  // test goes on after a failure.
  ASSERT_FALSE(ec) << ec.message();
}

// The temporary stream is closed at the end of the statement, so the bytes have reached the file
// before the caller scans it. Binary mode keeps a newline at one byte on Windows, which the size
// comparisons rely on.
void append(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

// Every step changes the files, runs once without the cache for the reference, then once with it,
// and compares the two. The steps build on each other: each one starts from the files and the
// store that the previous one left, so their order matters.
TEST_F(Cached, ACachedRunGivesTheRecordsOfAColdRunThroughEveryChange) {
  for (const char* src : {"claude", "codex", "dsh"}) {
    fs::copy(fs::path(VIREON_FIXTURES) / src / "home", home.home(), fs::copy_options::recursive);
  }
  testing::make_db_fixtures(home.home(), home.appdata());
  const fs::path claude = home.home() / ".claude/projects/-home-dev-app/3f2c9a1e-session.jsonl";
  const fs::path codex_dir = home.home() / ".codex/sessions/2025/03/02";
  const std::string codex_log = core::path_text(codex_dir / "rollout-2025-03-02T09-00-00-5e1d.jsonl");
  // The time is pinned before the first run so that the rewrite step can restore exactly this
  // value later.
  set_mtime(claude, 1'740'000'000, 5);
  const std::string claude_line =
      R"({"sessionId":"3f2c9a1e","message":{"id":"msg_77","role":"assistant","model":"claude-opus-4-1",)"
      R"("usage":{"input_tokens":5,"output_tokens":600}},"type":"assistant","uuid":"a-77",)"
      R"("timestamp":"2025-03-03T01:00:00.000Z"})"
      "\n";

  // The expected answer depends on the step before: the first run has an empty store to fill, the
  // second has the same files and must be served from it. Stored records and stored verdicts both
  // count as answers, so the check adds the two counters.
  const struct {
    const char* step;
    std::function<void()> change;
    bool answered_from_store;  // every source with files is a hit
  } steps[] = {
      {"cold", [] {}, false},
      {"warm", [] {}, true},
      {"rewritten with the same size and time",
       [&] {
         // Writing the file again moves its modification time even though the bytes are the same.
         // Setting the pinned time back leaves size and time as they were stored, and the step
         // expects a hit.
         const std::string text = core::read_file(claude).value();
         std::ofstream(claude, std::ios::binary) << text;
         set_mtime(claude, 1'740'000'000, 5);
       },
       true},
      {"one log grown", [&] { append(claude, claude_line); }, false},
      {"a file added",
       [&] { fs::copy_file(codex_log, codex_dir / "rollout-2025-03-02T10-00-00-77aa.jsonl"); }, false},
      {"a file deleted", [&] { fs::remove(codex_log); }, false},
      {"a database changed",
       [&] {
         // This changes token numbers inside an existing row, so a stale answer would show up as a
         // difference in the records and not only in the counters.
         testing::exec_sql(home.home() / ".hermes/state.db",
                           "UPDATE sessions SET input_tokens = input_tokens + 1000;");
       },
       false},
      {"restart", [] { sc::testing::restart(); }, true},
  };
  for (const auto& s : steps) {
    s.change();
    const std::vector<RecordTuple> want = run_records(false);
    // The counters are cumulative, so they are copied after the uncached run and again after the
    // cached one; the difference belongs to the cached run alone.
    const CacheStatsCopy before = CACHE_STATS().copy();
    const std::vector<RecordTuple> got = run_records(true);
    const CacheStatsCopy after = CACHE_STATS().copy();
    EXPECT_EQ(got, want) << s.step;
    // Guards against a comparison that passes because both runs found nothing.
    EXPECT_FALSE(want.empty()) << s.step;
    if (s.answered_from_store) {
      // Claude Code, Codex, ZCode, OpenCode, Hermes, Agnes, OpenClaw AutoClaw and DSH have files.
      EXPECT_EQ(after.hit + after.verdict - before.hit - before.verdict, 8) << s.step;
    } else {
      EXPECT_GT(after.miss - before.miss, 2) << s.step;
    }
  }
}

// Past the listing cut the source is never answered whole from the store, yet every file is: an
// unchanged file is examined, not opened, and the numbers stay those of a cold run.
TEST_F(Cached, ASourcePastTheCutIsServedFileByFileThroughEveryChange) {
  for (const char* src : {"claude", "codex"}) {
    fs::copy(fs::path(VIREON_FIXTURES) / src / "home", home.home(), fs::copy_options::recursive);
  }
  const fs::path project = home.home() / ".claude/projects/-home-dev-app";
  // This log is the one appended to and restored below; its two copies bring the Claude Code files
  // to three, one more than the cut set further down.
  const fs::path claude = project / "3f2c9a1e-session.jsonl";
  // Copies repeat the message ids of the first file, so cross-file de-duplication is at work.
  for (const char* name : {"b-session.jsonl", "c-session.jsonl"}) fs::copy_file(claude, project / name);
  const fs::path codex_dir = home.home() / ".codex/sessions/2025/03/02";
  const fs::path codex_log = codex_dir / "rollout-2025-03-02T09-00-00-5e1d.jsonl";
  const std::string claude_text = core::read_file(claude).value();
  const std::string claude_line =
      R"({"sessionId":"3f2c9a1e","message":{"id":"msg_88","role":"assistant","model":"claude-opus-4-1",)"
      R"("usage":{"input_tokens":7,"output_tokens":70}},"type":"assistant","uuid":"a-88",)"
      R"("timestamp":"2025-03-03T02:00:00.000Z"})"
      "\n";
  // With a cut of 2, the three Claude Code logs and the five Codex logs both exceed it, so a
  // handful of fixture files is enough to reach the limited path.
  set_file_cut(2);
  // The cut is global state. A destructor restores it on each way out of the test, including the
  // early return of a failed ASSERT.
  struct ResetCut {
    ~ResetCut() { set_file_cut(MAX_REG_FILES); }
  } reset_cut;
  // Precondition for the steps: if a listing were not limited, the source could be answered whole
  // from the store and the per-file counters would no longer measure what the steps expect.
  ASSERT_TRUE(place_files(hand_source("Claude Code")->places()).limited);
  ASSERT_TRUE(place_files(hand_source("Codex")->places()).limited);
  const std::int64_t files = 3 + 5;

  // The steps run in order on the same files. The one that rewrites b-session.jsonl uses the very
  // line appended to the first log just before, so message msg_88 then stands in two files and
  // must be de-duplicated between a stored file and a freshly parsed one.
  const struct {
    const char* step;
    std::function<void()> change;
    std::int64_t parsed;  // files the cached run parses
  } steps[] = {
      {"cold", [] {}, files},
      {"unchanged", [] {}, 0},
      {"appended", [&] { append(claude, claude_line); }, 1},
      {"rewritten", [&] { std::ofstream(project / "b-session.jsonl", std::ios::binary) << claude_line; }, 1},
      {"shrunk",
       [&] {
         // Drops the last line. The search starts one character before the final newline, so it
         // finds the newline that ends the line before. For "a\nb\n", of size 4, it starts at 2,
         // finds index 1 and keeps the first two characters, "a\n".
         const std::string text = core::read_file(codex_log).value();
         std::ofstream(codex_log, std::ios::binary) << text.substr(0, text.rfind('\n', text.size() - 2) + 1);
       },
       1},
      {"deleted",
       [&] {
         // Removing a file gives nothing new to parse: the remaining files are still served from
         // the store, but the deleted one's records must vanish from the result.
         fs::remove(home.home() /
                    ".codex/archived_sessions/"
                    "rollout-2025-03-01T09-59-00-0195a000-0000-7000-8000-00000000000a.jsonl");
       },
       0},
      {"restarted", [] { sc::testing::restart(); }, 0},
      {"restored after the restart", [&] { std::ofstream(claude, std::ios::binary) << claude_text; }, 1},
  };
  for (const auto& s : steps) {
    s.change();
    const std::vector<RecordTuple> want = run_records(false);
    const CacheStatsCopy before = CACHE_STATS().copy();
    const std::vector<RecordTuple> got = run_records(true);
    const CacheStatsCopy after = CACHE_STATS().copy();
    EXPECT_EQ(got, want) << s.step;
    EXPECT_FALSE(want.empty()) << s.step;
    EXPECT_EQ(after.file_miss - before.file_miss, s.parsed) << s.step;
    // Files are counted on disk after each change, so each one that was not parsed must show as a
    // file hit. The cold step has 8 present and 8 parsed, so 0 hits; after the deletion 7 are
    // present and 0 parsed, so 7 hits. The count holds only while these trees contain nothing but
    // logs the sources list.
    std::int64_t present = 0;
    for (const fs::path& root : {home.home() / ".claude/projects", home.home() / ".codex"}) {
      for (const auto& e : fs::recursive_directory_iterator(root)) present += e.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(after.file_hit - before.file_hit, present - s.parsed) << s.step;
  }
}

// The records of one file as its cold parse gives them.
std::vector<R> cold_records(const std::vector<RecordTuple>& tuples) {
  // Turns the tuples of a direct parse into records, so they can be compared with the blocks that
  // file_blocks returns.
  std::vector<R> out;
  for (const RecordTuple& t : tuples) {
    R r =
        make_r(t.agent, t.date, t.session, t.model, {t.inp, t.cw, t.cr, t.out, t.think, t.cw_1h}, {}, t.key);
    // These three values are not among the arguments of make_r, so they are copied over by hand;
    // leaving one out would make the comparison fail for records that carry it.
    r.ts = t.ts;
    r.project = t.project;
    r.tool_cost = t.tool_cost;
    out.push_back(std::move(r));
  }
  return out;
}

// Builds one complete line, newline included. Callers cut the newline or more off the end to
// imitate a writer caught in the middle of a line, and reuse an id to imitate a repeated message.
std::string claude_usage_line(const std::string& id, int out_tokens) {
  return R"({"type":"assistant","sessionId":"s1","cwd":"/w","timestamp":"2025-03-03T01:00:00.000Z",)"
         R"("message":{"id":")" +
         id + R"(","model":"Claude-Opus-4-1","usage":{"input_tokens":3,"output_tokens":)" +
         std::to_string(out_tokens) + "}}}\n";
}

// A Claude Code log that grows is read on from its last complete line, and gives what a cold parse
// of the whole log gives at every step; a changed prefix is parsed whole.
TEST_F(Cached, AGrowingClaudeLogIsReadOnFromItsLastCompleteLine) {
  const fs::path log = home.write("p/s1.jsonl", claude_usage_line("m1", 10) + R"({"type":"user"})"
                                                                              "\n");
  // One line written in stages: first all of it but the newline, then the newline alone, later
  // only its first 20 bytes as a broken tail. The parser must neither lose the message nor count
  // it twice when the end of the line arrives.
  const std::string half = claude_usage_line("m4", 40);
  const struct {
    const char* step;
    std::function<void()> change;
    bool resumed;  // read on from the stored end rather than whole
  } steps[] = {
      {"first parse", [] {}, false},
      {"lines appended", [&] { append(log, claude_usage_line("m2", 20) + claude_usage_line("m3", 30)); },
       true},
      {"a line repeating an earlier id", [&] { append(log, claude_usage_line("m1", 11)); }, true},
      {"a line without its ending yet", [&] { append(log, half.substr(0, half.size() - 1)); }, true},
      {"that line ended", [&] { append(log, "\n"); }, true},
      {"a half line", [&] { append(log, half.substr(0, 20)); }, true},
      {"the prefix rewritten, longer",
       [&] {
         // The offset is that of the opening quote, so adding 2 lands on the digit and "s1"
         // becomes "s9". The old part keeps its length and the file still gets longer, so size
         // alone would pass this off as an append; only a check of the prefix content tells the
         // two apart.
         std::string text = core::read_file(log).value();
         text[text.find("\"s1\"") + 2] = '9';
         std::ofstream(log, std::ios::binary) << text << claude_usage_line("m5", 50);
       },
       false},
  };
  for (const auto& s : steps) {
    s.change();
    const auto size = static_cast<std::uint64_t>(fs::file_size(log));
    // The entry has to be fetched before file_blocks runs, because that call may replace it with
    // the state of the grown file.
    const auto stored = sc::get_file(real_path(core::path_text(log)));
    // The byte counter only accumulates, so the bytes read by this parse are the difference. The
    // cold parse used for comparison comes after the second reading and does not disturb it.
    const std::uint64_t before = logscan::resumed_bytes();
    const std::vector<Block> blocks = file_blocks({log}, ResumableParser(claude_file_resumed));
    const std::uint64_t read = logscan::resumed_bytes() - before;
    ASSERT_EQ(blocks.size(), 1U);
    EXPECT_EQ(*blocks[0], cold_records(claude_file(log))) << s.step;
    if (s.resumed) {
      ASSERT_TRUE(stored) << s.step;
      // Reading fewer bytes than the file holds shows that it was not parsed from the start. A
      // missing entry would have nothing to resume from, hence the assertion just before.
      EXPECT_LT(read, size) << s.step;
      EXPECT_GE(read, size - static_cast<std::uint64_t>(stored->s)) << s.step;
    } else {
      EXPECT_GE(read, size) << s.step;
    }
  }
}

// An empty fork_of leaves out the forked_from_id field altogether, which is how a thread that is
// not a fork is written here.
std::string codex_meta(const std::string& id, const std::string& fork_of) {
  return R"({"timestamp":"2025-03-02T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
         R"(","cwd":"/w")" + (fork_of.empty() ? "" : R"(,"forked_from_id":")" + fork_of + "\"") + "}}\n";
}

std::string codex_context(const std::string& model) {
  return R"({"timestamp":"2025-03-02T10:00:00.000Z","type":"turn_context","payload":{"model":")" + model +
         "\"}}\n";
}

// A token_count event whose running totals reached `total` input and total/10 output tokens.
std::string codex_count(int total) {
  // A total of 200 gives 200 input, 20 output and 220 overall, at minute 10 + 200 % 50 = 10; a
  // total of 610 gives minute 20. The minute stays between 10 and 59, so it has two digits. The
  // line depends only on the total, so equal totals give identical lines, which the repeated event
  // and the replaying fork need.
  const std::string in = std::to_string(total), out = std::to_string(total / 10);
  return R"({"timestamp":"2025-03-02T10:)" + std::to_string(10 + total % 50) +
         R"(:00.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)" +
         R"({"input_tokens":)" + in + R"(,"output_tokens":)" + out + R"(,"total_tokens":)" +
         std::to_string(total + total / 10) + "}}}}\n";
}

// Codex logs that grow, a fork among them, are read on from their last complete line with the
// thread, the model in force and the running totals they had reached; at every step the source
// gives what a cold scan gives, and each file what its cold parse gives.
TEST_F(Cached, GrowingCodexLogsAndAForkAreReadOnWhereTheyStopped) {
  const std::string day = ".codex/sessions/2025/03/02/";
  // The first count stands before any turn_context and the second after one, so the log holds
  // usage both with and without a model in force.
  const fs::path parent =
      home.write(day + "rollout-2025-03-02T10-00-00-p.jsonl",
                 codex_meta("T1", "") + codex_count(100) + codex_context("GPT-5") + codex_count(200));
  // Only the path is made here. The file appears in the fork step, which is why the per-file check
  // below skips files that do not exist.
  const fs::path fork = home.home() / (day + "rollout-2025-03-02T11-00-00-f.jsonl");
  const std::string partial = codex_count(400);
  const struct {
    const char* step;
    std::function<void()> change;
    bool resumed;  // the changed file is read on rather than whole
  } steps[] = {
      {"first parse", [] {}, false},
      {"a turn appended", [&] { append(parent, codex_count(300)); }, true},
      {"a line without its ending yet", [&] { append(parent, partial.substr(0, partial.size() - 1)); }, true},
      {"that line ended", [&] { append(parent, "\n"); }, true},
      {"the same event again", [&] { append(parent, codex_count(400)); }, true},
      {"a model change, then a turn",
       [&] { append(parent, codex_context("gpt-5-codex") + codex_count(500)); }, true},
      {"a fork replaying its parent",
       [&] {
         // The log opens with its own thread, T2, forked from T1, then repeats the parent's meta
         // line and its counts of 100 and 200 byte for byte. Only the count of 610 is the fork's
         // own.
         std::ofstream(fork, std::ios::binary) << codex_meta("T2", "T1") + codex_meta("T1", "") +
                                                      codex_count(100) + codex_count(200) + codex_count(610);
       },
       false},
      {"the fork grown", [&] { append(fork, codex_count(620)); }, true},
      {"the parent cut short",
       [&] { std::ofstream(parent, std::ios::binary) << codex_meta("T1", "") + codex_count(100); }, false},
  };
  // Points at the file whose size and stored entry are checked. It keeps its value between steps,
  // so a step that names neither file goes on with the last one chosen.
  const fs::path* changed = &parent;
  for (const auto& s : steps) {
    s.change();
    // The file is picked by the words in the step's name, so renaming a step can change which file
    // is measured. The step where the fork replays its parent does not contain "parent cut" and
    // therefore stays on the fork.
    if (std::string(s.step).find("fork") != std::string::npos) changed = &fork;
    if (std::string(s.step).find("parent cut") != std::string::npos) changed = &parent;
    // The reference scan runs with the cache off and before the byte counter is read, so it
    // neither uses stored state nor adds to the measured bytes.
    sc::set_enabled(false);
    const std::vector<R> want = sorted(scan_codex().records);
    sc::set_enabled(true);
    const auto size = static_cast<std::uint64_t>(fs::file_size(*changed));
    const auto stored = sc::get_file(real_path(core::path_text(*changed)));
    const std::uint64_t before = logscan::resumed_bytes();
    const std::vector<R> got = sorted(scan_codex().records);
    // This counts the whole scan, not the changed file alone, so the upper bound below also fails
    // if the scan reads too much of the other log.
    const std::uint64_t read = logscan::resumed_bytes() - before;
    EXPECT_EQ(got, want) << s.step;
    EXPECT_FALSE(want.empty()) << s.step;
    // Checked after the byte count is taken, since these calls may read files too. Comparing file
    // by file catches errors that the source's merged result could hide.
    for (const fs::path& f : {parent, fork}) {
      if (!fs::exists(f)) continue;
      const std::vector<Block> blocks = file_blocks({f}, ResumableParser(codex_file_resumed));
      EXPECT_EQ(*blocks[0], cold_records(codex_file(f))) << s.step << " " << f.filename();
    }
    if (s.resumed) {
      ASSERT_TRUE(stored) << s.step;
      EXPECT_LT(read, size) << s.step;
      EXPECT_GE(read, size - static_cast<std::uint64_t>(stored->s)) << s.step;
    } else {
      EXPECT_GE(read, size) << s.step;
    }
  }
}

// A scanner that counts its runs and answers what the test sets.
struct FakeSource {
  std::string key = "fake";
  std::vector<R> records;
  std::optional<std::string> note;  // left under the key while scanning
  std::optional<std::string> error;
  int runs = 0;
  // The listing of the latest run, so a test can check what the scanner was handed.
  Listing seen;
  ScanResult scan(const Listing& l) {
    ++runs;
    seen = l;
    // Without a note set, an earlier note under the key is left as it is. Tests that want to see a
    // note come from the store must erase it first.
    if (note) skip_notes::set(key, *note);
    return {records, std::nullopt, {}, error};
  }
};

TEST_F(Cached, EmptyResultsBecomeVerdictsUntilAFileChanges) {
  const fs::path a = home.write("src/a.log", "x");
  FakeSource src;
  const ListingFn list = [&] { return Listing{{core::path_text(a)}, {}, false}; };
  const ListingScanner scan = [&](const Listing& l) { return src.scan(l); };

  const ScanResult first = cached_scan(src.key, list, scan);
  EXPECT_EQ(src.runs, 1);
  EXPECT_TRUE(first.records.empty());
  EXPECT_EQ(skip_notes::get(src.key), "找到 1 个文件，未识别出用量格式");

  // With the note gone, only the stored verdict can bring it back, so the check after the second
  // call shows that a verdict restores the note without running the scanner.
  skip_notes::erase(src.key);
  const CacheStatsCopy before = CACHE_STATS().copy();
  const ScanResult second = cached_scan(src.key, list, scan);
  EXPECT_EQ(src.runs, 1);
  EXPECT_EQ(CACHE_STATS().copy().verdict, before.verdict + 1);
  ASSERT_TRUE(second.meta);
  EXPECT_EQ(core::dump_json(*second.meta),
            R"({"缓存":"命中同指纹判定","说明":"找到 1 个文件，未识别出用量格式"})");
  EXPECT_EQ(skip_notes::get(src.key), "找到 1 个文件，未识别出用量格式");

  // The content is still the same single byte; the new modification time alone must be enough to
  // make the verdict invalid and run the scanner again.
  set_mtime(a, 1'000, 0);
  cached_scan(src.key, list, scan);
  EXPECT_EQ(src.runs, 2);

  // A refusal note is what the verdict keeps.
  set_mtime(a, 2'000, 0);
  src.note = "文件过多，已跳过";
  cached_scan(src.key, list, scan);
  // The scanner would no longer leave a note and the current one is erased, so the refusal text
  // seen after the next call must come from the verdict. The run count staying at 3 confirms it.
  src.note.reset();
  skip_notes::erase(src.key);
  const ScanResult refused = cached_scan(src.key, list, scan);
  EXPECT_EQ(src.runs, 3);
  EXPECT_EQ(skip_notes::get(src.key), "文件过多，已跳过");
  EXPECT_EQ((*refused.meta)["说明"], "文件过多，已跳过");
}

TEST_F(Cached, RecordsAreStoredUnlessANoteOrAnErrorCameWithThem) {
  const fs::path a = home.write("src/a.log", "x");
  FakeSource src;
  src.records = {make_r("fake", "2026-01-01", "s", "M", {1, 2, 3, 4, 5}, "a note that is not kept", "k1")};
  const ListingFn list = [&] { return Listing{{}, {core::path_text(a)}, false}; };
  const ListingScanner scan = [&](const Listing& l) { return src.scan(l); };

  // With a note under its key, or with a survived failure, the answer is returned and not stored.
  src.note = "已折叠";
  EXPECT_EQ(cached_scan(src.key, list, scan).records, src.records);
  src.note.reset();
  src.error = "read failed part way";
  EXPECT_EQ(cached_scan(src.key, list, scan).error, "read failed part way");
  src.error.reset();
  // Two calls with the same unchanged file ran the scanner twice, so neither the answer with a
  // note nor the one with an error was stored.
  EXPECT_EQ(src.runs, 2);

  const ScanResult fresh = cached_scan(src.key, list, scan);
  EXPECT_EQ(src.runs, 3);
  EXPECT_EQ(fresh.meta, std::nullopt);  // the scanner's own result, unchanged
  EXPECT_EQ(src.seen.db, std::vector<std::string>{core::path_text(a)});
  const ScanResult hit = cached_scan(src.key, list, scan);
  EXPECT_EQ(src.runs, 3);
  EXPECT_EQ(core::dump_json(*hit.meta), R"({"缓存":"命中（文件未变化）"})");
  std::vector<R> want = src.records;
  // A stored record comes back without its note, so the expected copy drops it before comparing.
  want[0].note.clear();
  EXPECT_EQ(hit.records, want);
  EXPECT_EQ(skip_notes::get(src.key), std::nullopt);

  // A failing scanner leaves the stored answer in place and shows it, marked stale, beside its error.
  set_mtime(a, 1'000, 0);
  // The changed time makes the stored answer out of date, which forces this scanner to run. Its
  // exception must come back as the error of the result and not leave cached_scan.
  const ListingScanner failing = [](const Listing&) -> ScanResult { throw std::runtime_error("boom"); };
  const ScanResult failed = cached_scan(src.key, list, failing);
  EXPECT_EQ(failed.error, "boom");
  EXPECT_EQ(failed.records, want);
  EXPECT_EQ(skip_notes::get(src.key), "本次扫描失败，沿用上次成功扫描的结果");
  EXPECT_EQ(sc::stats().sources, 1U);
}

TEST_F(Cached, SourcesWithoutFilesOrWithACutListingAreNeverAnsweredFromTheStore) {
  const fs::path a = home.write("src/a.log", "x");
  FakeSource src;
  src.records = {make_r("fake", "2026-01-01", "s", "m", {1}, {}, "k")};
  const ListingScanner scan = [&](const Listing& l) { return src.scan(l); };
  cached_scan(
      src.key,
      [&] {
        return Listing{{core::path_text(a)}, {}, false};
      },
      scan);
  ASSERT_EQ(sc::stats().sources, 1U);

  // No files: the source is forgotten, and an empty result leaves neither note nor verdict.
  src.records.clear();
  // The stored entry from the call above must be dropped, or a source whose files were all removed
  // would go on showing old records.
  cached_scan(
      src.key, [] { return Listing{}; }, scan);
  EXPECT_EQ(sc::stats().sources + sc::stats().verdicts, 0U);
  EXPECT_EQ(skip_notes::get(src.key), std::nullopt);
  // A failing listing counts as empty: the scanner still runs, with an empty listing.
  src.seen.json = {"stale"};
  cached_scan(
      src.key, []() -> Listing { throw std::runtime_error("unreadable"); }, scan);
  EXPECT_TRUE(src.seen.json.empty());

  src.records = {make_r("fake", "2026-01-01", "s", "m", {1}, {}, "k")};
  const ListingFn cut = [&] { return Listing{{core::path_text(a)}, {}, true}; };
  for (int i = 0; i < 2; ++i) cached_scan(src.key, cut, scan);
  // One run filled the store, one had no files, one followed the failed listing and two had the
  // cut listing: 1 + 1 + 1 + 2 = 5, so no call was answered from the store.
  EXPECT_EQ(src.runs, 5);
  EXPECT_EQ(sc::stats().sources + sc::stats().verdicts, 0U);
}

TEST_F(Cached, PlainScannersRunBehindTheSameRules) {
  const fs::path a = home.write("src/a.log", "x");
  int runs = 0;
  // Takes no listing, unlike the scanners above; the listing function given beside it serves only
  // to decide whether the stored answer still holds.
  const Scanner plain = [&]() -> ScanResult {
    ++runs;
    return {{make_r("p", "2026-01-01", "s", "m", {1}, {}, "k")}, std::nullopt};
  };
  const ListingFn list = [&] { return Listing{{core::path_text(a)}, {}, false}; };
  cached_scan("plain", list, plain);
  const ScanResult hit = cached_scan("plain", list, plain);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(hit.records.size(), 1U);
}

TEST_F(Cached, HandListingsFollowTheirRoots) {
  home.write(".agnes/a.JSONL", "");
  home.write(".agnes/data/ledger.db", "");
  home.write(".agnes/data/ledger.db-wal", "");
  home.write(".agnes/data/notes.txt", "");
  home.write(".agnes/Cache/skipped.jsonl", "");
  home.write(".agnes/node_modules/skipped.db", "");
  home.write(".agnes/sub/deeper/b.zstd", "");
  home.write("elsewhere/linked.jsonl", "");
  // The expected list is the same with or without the link, because a linked directory is not
  // followed; where links cannot be made, only this part goes untested.
  if (vireon::testing::links_supported())
    fs::create_directory_symlink(home.home() / "elsewhere", home.home() / ".agnes/link");
  home.write(".hermes/state.db", "");
  home.write(".hermes/state.db-shm", "");
  home.write(".hermes/other.db", "");
  home.write("single.txt", "");
  home.write("AppData/x", "");
  home.write(home.appdata() / "MHAgent/.claude/projects/p/s.jsonl", "");
  // A root that is itself a file is taken whatever its extension, as single.txt shows, and brings
  // its -wal or -shm companion but not its neighbour other.db. In a directory the extension
  // decides, without regard to case, and Cache and node_modules are passed over. A missing root
  // adds nothing.
  const Listing l = hand_files({{"~/.agnes", RootKind::both},
                                {"~/.hermes/state.db", RootKind::db},
                                {"~/single.txt", RootKind::jsonl},
                                {"~/missing", RootKind::both},
                                {"~AppData/MHAgent/.claude/projects", RootKind::jsonl}});
  // Listed paths are compared as paths: the walk joins names with '/', a root file is shown with
  // the system's separator.
  std::vector<fs::path> listed;
  for (const std::string& f : l.json) listed.push_back(core::u8path(f).lexically_normal());
  const fs::path h = home.home();
  std::vector<fs::path> want = {h / ".agnes/a.JSONL",
                                h / ".agnes/data/ledger.db",
                                h / ".agnes/data/ledger.db-wal",
                                h / ".agnes/sub/deeper/b.zstd",
                                h / ".hermes/state.db",
                                h / ".hermes/state.db-shm",
                                h / "single.txt",
                                home.appdata() / "MHAgent/.claude/projects/p/s.jsonl"};
  for (fs::path& w : want) w = w.lexically_normal();
  // Order is part of the check: roots in the order given, and names in sorted order within a root.
  // Databases are listed together with the logs, so the separate db list stays empty.
  EXPECT_EQ(listed, want);
  EXPECT_TRUE(l.db.empty());
  EXPECT_FALSE(l.limited);
}

TEST_F(Cached, ARootPastTheFileCutIsListedShortAndMarked) {
  const fs::path dir = home.home() / ".claude/projects/p";
  fs::create_directories(dir);
  // Fills the directory to exactly the cut, which must still count as a complete listing; the
  // extra file added later is the first that cannot be listed and sets the mark.
  for (std::size_t i = 0; i < MAX_REG_FILES; ++i) std::ofstream(dir / (std::to_string(i) + ".jsonl"));
  const std::vector<HandRoot> roots = {{"~/.claude/projects", RootKind::jsonl}};
  Listing l = hand_files(roots);
  EXPECT_EQ(l.json.size(), MAX_REG_FILES);
  EXPECT_FALSE(l.limited);
  std::ofstream(dir / "one-more.jsonl");
  l = hand_files(roots);
  EXPECT_EQ(l.json.size(), MAX_REG_FILES);
  EXPECT_TRUE(l.limited);
}

TEST_F(Cached, WalkListingPassesOverFilesAlreadySeen) {
  VIREON_SKIP_WITHOUT_LINKS();
  const fs::path a = home.write("r/a.json", "");
  // Gives one file two names. Whichever the walk meets first is listed, and the canonical path
  // kept in seen makes it pass over the other, as well as both on the second walk.
  fs::create_symlink(a, home.home() / "r/b.json");
  SeenPaths seen;
  std::vector<std::string> out;
  const auto any = [](std::string_view) { return true; };
  EXPECT_FALSE(walk_listing(home.home() / "r", any, 10, out, &seen));
  EXPECT_EQ(out.size(), 1U);
  EXPECT_EQ(seen.canonical, std::vector<std::string>{core::path_text(fs::canonical(a))});
  out.clear();
  EXPECT_FALSE(walk_listing(home.home() / "r", any, 10, out, &seen));
  EXPECT_TRUE(out.empty());
}

TEST_F(Cached, FileCachedParsesOnlyChangedFiles) {
  const fs::path a = home.write("a.jsonl", "aaaa");
  const fs::path b = home.write("b.jsonl", "bb");
  // Atomic, so that the count stays right even if the parser is called from several threads.
  std::atomic<int> calls{0};
  const FileParser parser = [&](const fs::path& p) -> std::vector<RecordTuple> {
    ++calls;
    const std::string body = core::read_file(p).value_or("");
    // The file's text becomes the record key and its length the input count, so a record shows
    // which version of the file it was parsed from.
    return {{"t", "2026-01-01", core::path_text(p.filename()), "m", static_cast<std::int64_t>(body.size()), 0,
             0, 0, 0, body}};
  };
  // The missing file in the middle yields no parser call and no record: three paths give two calls
  // and two records. The results keep the order of the paths, so b is at index 1.
  const std::vector<fs::path> files = {a, home.home() / "gone.jsonl", b};
  const std::vector<R> first = file_cached(files, parser);
  EXPECT_EQ(calls.load(), 2);
  ASSERT_EQ(first.size(), 2U);
  EXPECT_EQ(file_cached(files, parser), first);
  EXPECT_EQ(calls.load(), 2);
  append(b, "b");
  const std::vector<R> grown = file_cached(files, parser);
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(grown[1].key, "bbb");
  EXPECT_EQ(sc::get_file(real_path(core::path_text(b)))->s, 3);
  EXPECT_EQ(sc::get_file(real_path(core::path_text(b)))->n, 1);
}

TEST_F(Cached, OnlySourcesWithRootsAreWrapped) {
  using Fn = ScanResult (*)();
  const auto wrapped = [](const std::string& name, Fn fn) {
    // target() returns the stored callable only if its type matches exactly. A wrapper has another
    // type and gives null, while a scanner passed through unchanged gives back the same function
    // pointer.
    const Scanner s = cached_hand(name, fn);
    return s.target<Fn>() == nullptr || *s.target<Fn>() != fn;
  };
  EXPECT_TRUE(wrapped("Claude Code", scan_claude));
  EXPECT_TRUE(wrapped("DSH", scan_dsh));
  EXPECT_TRUE(wrapped("WorkBuddy AI", scan_workbuddy_ai));
  EXPECT_FALSE(wrapped("Unknown", scan_claude));
  // Whether to wrap is decided when the scanner is built, so the switch must be off before the job
  // list is made for its first entry to be the bare scan_claude.
  sc::set_enabled(false);
  EXPECT_FALSE(wrapped("Claude Code", scan_claude));
  const std::vector<Job> jobs = all_merged_sources(true);
  EXPECT_EQ(jobs.size(), 14U);
  EXPECT_EQ(*jobs[0].scan.target<Fn>(), scan_claude);
}

TEST_F(Cached, AHandWrittenSourceWhoseFilesGiveNoUsageSaysHowManyThereAre) {
  // An OpenCode 1.2 database before its first assistant reply, with its write-ahead log, and a
  // Gemini CLI project folder holding a chat with no reply yet.
  testing::exec_sql(
      home.home() / ".local/share/opencode/opencode.db",
      "PRAGMA journal_mode=WAL; CREATE TABLE session (id, directory); CREATE TABLE message (id, data);");
  // SQLite normally removes the write-ahead log when the last connection closes, so an empty one
  // is put there by hand. It belongs to the listing but must not raise the number of files in the
  // note to 2.
  home.write(".local/share/opencode/opencode.db-wal", "");
  home.write(".gemini/tmp/h/chats/session-1.json", R"({"sessionId":"s","messages":[{"type":"user"}]})");
  home.write(".gemini/tmp/h/chats/session-2.jsonl", R"({"type":"user"})");
  struct Case {
    const char* name;
    ScanResult (*scan)();
    int files;  // the database without its -wal file
  };
  for (const Case& c : {Case{"OpenCode", scan_opencode, 1}, Case{"Gemini CLI", scan_gemini, 2}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(cached_hand(c.name, c.scan)().records.empty());
    EXPECT_EQ(skip_notes::get(c.name), "找到 " + std::to_string(c.files) + " 个文件，未识别出用量格式");
  }
}

}  // namespace
}  // namespace vireon::collect
