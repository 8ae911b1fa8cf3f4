// The base folders, the line reader, the skip notes and cache counters, and the per-file pool.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collect/cache/cached_scan.hpp"
#include "collect/cache/scan_cache.hpp"
#include "collect/logs/jsonl.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/special_files.hpp"

namespace vireon::collect {
namespace {

using testing::FixtureHome;

// Checks the shared ground under the scanners: folder lookup, line and JSON reading, process-wide
// notes and counters, and the parallel parsing of a file list. HOME() and APPDATA() have to follow
// the environment at each call, as a second FixtureHome in the same process moves them. The
// reading tests write awkward bytes to real files and compare what the callback receives. The
// file_cached tests switch the store off first, so that each result comes from the parser given,
// and their file names need not exist.
TEST(BaseFolders, FollowTheEnvironment) {
  FixtureHome a;
  EXPECT_EQ(HOME(), a.home());
  EXPECT_EQ(APPDATA(), a.appdata());
  a.unset("APPDATA");
  EXPECT_EQ(APPDATA(), a.home() / "AppData" / "Roaming");
  FixtureHome b;
  EXPECT_EQ(HOME(), b.home());
}

// A string_view owns no text, so each line is copied before the callback returns.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  for_each_line(p, [&](std::string_view l) { out.emplace_back(l); });
  return out;
}

// Blank lines are dropped, so the empty line between two endings never shows. Each of the stray
// bytes ff and fe becomes its own U+FFFD, while the cut-off sequence e4 b8 becomes a single one.
TEST(ForEachLine, SplitsOnEveryLineEndingTrimsAndRepairs) {
  FixtureHome home;
  struct Case {
    std::string name, content;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"lf", "a\nb\n", {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"cr", "a\rb\rc", {"a", "b", "c"}},
      {"mixed", "a\r\n\r\nb\n\rc\r", {"a", "b", "c"}},
      {"blank and padded", "  \n\t a \t\n\n   b", {"a", "b"}},
      {"no final newline", "x", {"x"}},
      {"empty", "", {}},
      {"invalid utf-8",
       "ok\n\xff\xfe{\"a\":1}\n\xe4\xb8",
       {"ok", "\xEF\xBF\xBD\xEF\xBF\xBD{\"a\":1}", "\xEF\xBF\xBD"}},
      {"chinese", "中文\n", {"中文"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines_of(home.write(c.name + ".jsonl", c.content)), c.want);
  }
}

TEST(ForEachLine, LinesLongerThanTheReadBuffer) {
  FixtureHome home;
  const std::string big(5 << 20, 'x');
  // The extra 17 bytes keep the line's end off a whole-MiB boundary.
  const std::string mid((3 << 20) + 17, 'y');
  const auto got = lines_of(home.write("big.jsonl", big + "\r\n" + mid + "\rz\n"));
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[0], big);
  EXPECT_EQ(got[1], mid);
  EXPECT_EQ(got[2], "z");
}

// The line reader reuses its buffers within a thread. The inner read needs its own while the outer
// one is under way, or it would overwrite the outer lines still to come.
TEST(ForEachLine, ReadingAnotherFileInsideTheCallbackLeavesTheOuterLinesIntact) {
  FixtureHome home;
  const auto inner = home.write("inner.jsonl", "i1\ni2\n");
  const auto outer = home.write("outer.jsonl", "o1\no2\no3");
  std::vector<std::string> got;
  for_each_line(outer, [&](std::string_view l) {
    got.emplace_back(l);
    for_each_line(inner, [&](std::string_view i) { got.emplace_back(i); });
  });
  EXPECT_EQ(got, (std::vector<std::string>{"o1", "i1", "i2", "o2", "i1", "i2", "o3", "i1", "i2"}));
}

// Of the nine lines six are passed on. The plain words, the NaN and the unfinished object are not
// valid JSON, and each costs only its own line; arrays and bare numbers do count.
TEST(IterJsonl, PassesEveryParsedValueAndSkipsTheRest) {
  FixtureHome home;
  const auto p = home.write("mix.jsonl",
                            "{\"a\":1}\n"
                            "not json\n"
                            "[1,2]\n"
                            "42\n"
                            "{\"a\":NaN}\n"
                            "{\"b\":\"\xff\"}\n"
                            "{\"k\":1,\"k\":2}\r\n"
                            "{\"cut\":\"x\\ud83d\",\"pair\":\"\\ud83d\\ude00\",\"lit\":\"\\\\ud800\"}\n"
                            "{\"half\":\n");
  std::vector<Json> got;
  iter_jsonl(p, [&](const Json& v) { got.push_back(v); });
  ASSERT_EQ(got.size(), 6U);
  EXPECT_EQ(got[0], Json::parse(R"({"a":1})"));
  EXPECT_TRUE(got[1].is_array());
  EXPECT_EQ(got[2], 42);
  EXPECT_EQ(got[3]["b"], "\xEF\xBF\xBD");
  EXPECT_EQ(got[4]["k"], 2);  // a repeated member: the last value counts
  // An escaped lone surrogate is valid JSON: the line counts, with U+FFFD in its place.
  EXPECT_EQ(got[5]["cut"], "x\xEF\xBF\xBD");
  EXPECT_EQ(got[5]["pair"], "\xF0\x9F\x98\x80");
  EXPECT_EQ(got[5]["lit"], "\\ud800");
}

TEST(IterJsonl, MissingOrUnreadableFileGivesNothing) {
  FixtureHome home;
  int calls = 0;
  auto count = [&](const Json&) { ++calls; };
  iter_jsonl(home.home() / "absent.jsonl", count);
  iter_jsonl(home.home(), count);  // a folder
  const auto fifo = vireon::testing::make_special_file(home.home() / "pipe.jsonl");
  ASSERT_FALSE(fifo.empty());
  iter_jsonl(fifo, count);  // no writer: must neither block nor read
#ifndef _WIN32
  iter_jsonl("/dev/zero", count);  // endless bytes: not a regular file
#endif
  const auto locked = home.write("locked.jsonl", "{\"a\":1}\n");
  fs::permissions(locked, fs::perms::none);
  // A user such as root reads the file despite its permissions, so the check is left out there.
  if (!vireon::testing::permissions_bypassed()) iter_jsonl(locked, count);
  fs::permissions(locked,
                  fs::perms::owner_read | fs::perms::owner_write);  // a read-only file stays on Windows
  EXPECT_EQ(calls, 0);
}

TEST(SkipNotesAndCacheStats, SafeUnderConcurrentWriters) {
  // The counters belong to the whole process and other tests may have raised them, so only the
  // difference is checked: 8 threads * 1000 rounds = 8000.
  const CacheStatsCopy before = CACHE_STATS().copy();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 1000; ++i) {
        skip_notes::set("src" + std::to_string(t), "note " + std::to_string(i));
        // Erasing and setting change the shared container's size while other threads write to it.
        // The set comes last in each round, so the gone notes still exist after the join and are
        // erased below.
        if (i % 2 == 1) skip_notes::erase("gone" + std::to_string(t));
        skip_notes::set("gone" + std::to_string(t), "x");
        ++CACHE_STATS().hit;
        ++CACHE_STATS().miss;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(CACHE_STATS().copy().hit - before.hit, 8000);
  EXPECT_EQ(CACHE_STATS().copy().miss - before.miss, 8000);
  EXPECT_EQ(skip_notes::get("src3"), "note 999");
  for (int t = 0; t < 8; ++t) skip_notes::erase("gone" + std::to_string(t));
  EXPECT_FALSE(skip_notes::get("gone0").has_value());
  EXPECT_EQ(skip_notes::snapshot().count("src7"), 1U);
}

// The pool's behaviour without a store: every file parsed, whether or not it exists.
struct NoStore {
  // The destructor switches the store back on even when an ASSERT leaves the test early. It does
  // not restore an earlier state, so an inner guard would end the outer one's effect.
  NoStore() { scan_cache::set_enabled(false); }
  ~NoStore() { scan_cache::set_enabled(true); }
};

TEST(FileCached, ParsesEveryFileAndMergesInListOrder) {
  NoStore no_store;
  std::vector<fs::path> files;
  for (int i = 0; i < 200; ++i) files.push_back("f" + std::to_string(i));
  std::atomic<int> calls{0};
  const FileParser parser = [&](const fs::path& p) {
    ++calls;
    // The number in the name sets both the delay and the n % 3 records: f0 sleeps 4 ms and gives
    // none, f199 sleeps 20 microseconds and gives one.
    const int n = std::stoi(p.string().substr(1));
    // Later files finish first, so the merge has to wait for order.
    std::this_thread::sleep_for(std::chrono::microseconds((200 - n) * 20));
    std::vector<RecordTuple> out;
    for (int k = 0; k < n % 3; ++k)
      out.push_back({"a", "d", p.string(), "M", -1, 2, 3, 4, 5, std::to_string(k)});
    return out;
  };
  const std::vector<R> recs = file_cached(files, parser);
  EXPECT_EQ(calls.load(), 200);
  std::vector<R> want;
  for (int i = 0; i < 200; ++i) {
    for (int k = 0; k < i % 3; ++k) {
      // The parser returned model M and input -1; the merged records have to come out normalised,
      // as m and 0.
      want.push_back(make_r("a", "d", "f" + std::to_string(i), "m", {0, 2, 3, 4, 5}, {}, std::to_string(k)));
    }
  }
  EXPECT_EQ(recs, want);
  EXPECT_TRUE(file_cached({}, parser).empty());
}

TEST(FileCached, OneSourceParsesSeveralFilesAtOnce) {
  NoStore no_store;
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core";
  // The first file's parse waits until the second one has started; parsed one after another,
  // the wait would run out instead.
  std::mutex m;
  std::condition_variable cv;
  bool second_started = false, overlapped = false;
  const FileParser parser = [&](const fs::path& p) -> std::vector<RecordTuple> {
    std::unique_lock g(m);
    if (p == "first") {
      // Waiting releases the mutex, so the second parse can take it and set the flag. If the
      // second ran first, the flag is already set and the wait returns at once. The 20 seconds
      // turn a serial pool into a failed check instead of a hang.
      overlapped = cv.wait_for(g, std::chrono::seconds(20), [&] { return second_started; });
    } else if (p == "second") {
      second_started = true;
      cv.notify_all();
    }
    return {{"a", "d", p.string(), "m", 1, 0, 0, 0, 0, ""}};
  };
  const std::vector<R> recs = file_cached({"first", "second", "third"}, parser);
  EXPECT_TRUE(overlapped);
  ASSERT_EQ(recs.size(), 3U);
  EXPECT_EQ(recs[0].session, "first");
  EXPECT_EQ(recs[2].session, "third");
}

// An exception that escapes a thread's function ends the process, so the pool has to carry the
// parser's error over to the caller. One bad file among 50 is enough to fail the whole call.
TEST(FileCached, ParserFailureFailsTheCall) {
  NoStore no_store;
  std::vector<fs::path> files(50, "ok");
  files[17] = "bad";
  const FileParser parser = [](const fs::path& p) -> std::vector<RecordTuple> {
    if (p == "bad") throw std::runtime_error("broken file");
    return {{"a", "d", "s", "m", 1, 0, 0, 0, 0, ""}};
  };
  EXPECT_THROW(file_cached(files, parser), std::runtime_error);
}

}  // namespace
}  // namespace vireon::collect
