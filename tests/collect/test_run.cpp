// The collection run: pool size, completion order, error entries and the progress callback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "collect/cache/scan_cache.hpp"
#include "collect/job/hand_sources.hpp"
#include "collect/run/sources.hpp"
#include "core/files.hpp"
#include "tests/support/fixture_home.hpp"

namespace vireon::collect {
namespace {

// One row per progress callback. It keeps the number of records instead of the records themselves,
// and the id of the thread the callback ran on, so a test can check afterwards which thread made
// the call.
struct Call {
  int done, total;
  std::string name;
  std::size_t recs;
  std::optional<std::string> error;
  std::thread::id thread;
};

// Builds n records that differ from other jobs' records only by agent, so the agent field alone
// shows which job a record came from. With n at 0 the list is empty.
std::vector<R> recs(const std::string& agent, int n) {
  std::vector<R> out;
  for (int i = 0; i < n; ++i) out.push_back(make_r(agent, "2024-01-01", "s", "m", {1}));
  return out;
}

// The lambda copies name and n because the scan runs later, when the parameters of this function
// are gone.
Job ok_job(const std::string& name, int n) {
  return {name, [name, n] { return ScanResult{recs(name, n), std::nullopt}; }};
}

TEST(RunJobs, NoJobsReturnsAtOnceWithoutCallingBack) {
  int calls = 0;
  const RunResult r = run_jobs(
      {}, 8, [&](int, int, const std::string&, const std::vector<R>&, const std::optional<std::string>&) {
        ++calls;
      });
  EXPECT_TRUE(r.records.empty());
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(calls, 0);
}

TEST(RunJobs, PoolSizeFollowsWorkersAndJobCount) {
  struct Case {
    int workers, jobs;
    std::size_t want;
  };
  // The expected size is the worker count limited to the range from 1 to the number of jobs. 8
  // workers for 3 jobs give 3, -4 workers for 3 jobs give 1, and 2 workers for 5 jobs give 2.
  const Case cases[] = {{8, 3, 3}, {0, 3, 1}, {-4, 3, 1}, {2, 5, 2}, {1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers, " << c.jobs << " jobs");
    std::mutex m;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0}, peak{0};
    std::vector<Job> jobs;
    for (int i = 0; i < c.jobs; ++i) {
      // The job refers to the locals of this loop pass, so run_jobs must have finished every job
      // by the time it returns.
      jobs.push_back({"j" + std::to_string(i), [&] {
                        const int now = ++running;
                        int p = peak.load();
                        // Raises peak to now without a lock. A failed exchange reloads p, so if
                        // now is 2 and another thread has just stored 3, the test 2 > 3 ends the
                        // loop and the higher value stays.
                        while (now > p && !peak.compare_exchange_weak(p, now)) {
                        }
                        {
                          std::lock_guard g(m);
                          threads.insert(std::this_thread::get_id());
                        }
                        // Keeps each worker busy long enough for the others to pick up a job.
                        // Without the pause one thread could drain the list, and fewer ids than
                        // expected would be collected.
                        std::this_thread::sleep_for(std::chrono::milliseconds(30));
                        --running;
                        return ScanResult{};
                      }});
    }
    run_jobs(jobs, c.workers);
    // Only an upper bound, since how many jobs really overlap depends on scheduling. The number of
    // distinct threads is checked exactly.
    EXPECT_LE(static_cast<std::size_t>(peak.load()), c.want);
    EXPECT_EQ(threads.size(), c.want);
  }
}

TEST(RunJobs, FailuresBecomeErrorEntriesInCompletionOrder) {
  // A job starts its work only after the callback has seen the job before it, so the completion
  // order is known: C, X, A, L, E, B.
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;
  // Wraps body so that it waits for its turn. my_turn and body are copied because the returned
  // lambda outlives this call, while m, cv and turn are shared by reference. The lock is released
  // before body runs, so a job never holds m while it works or throws.
  auto ordered = [&](int my_turn, auto body) {
    return [&, my_turn, body]() -> ScanResult {
      {
        std::unique_lock g(m);
        // Bounded, so a pool too small for all six jobs fails the order checks instead of hanging.
        cv.wait_for(g, std::chrono::seconds(20), [&] { return turn == my_turn; });
      }
      return body();
    };
  };
  // The change of letter at 100 shows where the text was cut: its first 120 characters are 100 a's
  // and 20 b's.
  const std::string long_msg = std::string(100, 'a') + std::string(200, 'b');
  std::vector<Job> jobs = {
      {"A", ordered(2,
                    [] {
                      return ScanResult{recs("a", 2), Json::object({{"db", "x"}})};
                    })},
      {"B", ordered(5,
                    [] {
                      // A failure the scan survived: its records count and its error is listed.
                      return ScanResult{recs("b", 1), std::nullopt, {}, "no such table: sessions"};
                    })},
      {"C", ordered(0,
                    [] {
                      return ScanResult{recs("c", 3), std::nullopt};
                    })},
      {"X", ordered(1, []() -> ScanResult { throw std::runtime_error("boom"); })},
      {"L", ordered(3, [long_msg]() -> ScanResult { throw std::runtime_error(long_msg); })},
      {"E", ordered(4, []() -> ScanResult { throw 7; })},  // a failure without a message
  };
  // Filled by the callback without a lock, which relies on each callback running on the calling
  // thread. The thread check below covers that.
  std::vector<Call> calls;
  const auto caller = std::this_thread::get_id();
  const RunResult r =
      run_jobs(jobs, 8,
               [&](int done, int total, const std::string& name, const std::vector<R>& new_recs,
                   const std::optional<std::string>& error) {
                 calls.push_back({done, total, name, new_recs.size(), error, std::this_thread::get_id()});
                 {
                   std::lock_guard g(m);
                   // Changed under m so that a waiting job cannot miss the step between testing
                   // turn and going to sleep.
                   ++turn;
                 }
                 // Each job waits for a different turn, so all are woken. Waking just one could
                 // pick a job whose turn has not come, and the right one would sleep on until its
                 // timeout.
                 cv.notify_all();
               });

  const std::vector<std::string> order = {"C", "X", "A", "L", "E", "B"};
  // Stops the test here on a wrong count, because the checks below index calls up to 5.
  ASSERT_EQ(calls.size(), order.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].name);
    EXPECT_EQ(calls[i].done, static_cast<int>(i) + 1);
    EXPECT_EQ(calls[i].total, 6);
    EXPECT_EQ(calls[i].name, order[i]);
    EXPECT_EQ(calls[i].thread, caller);
  }
  EXPECT_EQ(calls[0].recs, 3U);
  EXPECT_EQ(calls[0].error, std::nullopt);
  EXPECT_EQ(calls[1].recs, 0U);
  EXPECT_EQ(calls[1].error, "boom");
  EXPECT_EQ(calls[3].error, long_msg.substr(0, 120));
  // An int carries no text, so the error is present but empty, which differs from the nullopt of a
  // job that succeeded.
  EXPECT_EQ(calls[4].error, "");
  EXPECT_EQ(calls[5].recs, 1U);
  EXPECT_EQ(calls[5].error, "no such table: sessions");

  // B is listed first among these jobs but finishes last, so its entry comes last. A and C add no
  // entry.
  EXPECT_EQ(r.errors,
            (std::vector<JobError>{
                {"X", "boom"}, {"L", long_msg.substr(0, 120)}, {"E", ""}, {"B", "no such table: sessions"}}));
  std::vector<std::string> agents;
  for (const R& rec : r.records) agents.push_back(rec.agent);
  EXPECT_EQ(agents, (std::vector<std::string>{"c", "c", "c", "a", "a", "b"}));
}

TEST(RunJobs, ErrorTextIsCutByCharactersAndKeptValid) {
  // The character takes three bytes in UTF-8, so this is 390 bytes. Cutting at 120 characters
  // keeps 360 bytes, whereas cutting at 120 bytes would leave only 40 characters.
  const std::string chinese = [] {
    std::string s;
    for (int i = 0; i < 130; ++i) s += "错";
    return s;
  }();
  std::string cut;
  for (int i = 0; i < 120; ++i) cut += "错";
  // One worker makes the jobs finish in list order, so the entries can be checked by index.
  const RunResult r = run_jobs({{"Z", [chinese]() -> ScanResult { throw std::runtime_error(chinese); }},
                                {"Y", []() -> ScanResult { throw std::runtime_error("bad \xff byte"); }}},
                               1);
  ASSERT_EQ(r.errors.size(), 2U);
  EXPECT_EQ(r.errors[0].error, cut);
  // The byte 0xFF cannot occur in valid UTF-8. It is replaced by U+FFFD, whose encoding is EF BF
  // BD, and the text around it stays.
  EXPECT_EQ(r.errors[1].error, "bad \xEF\xBF\xBD byte");
}

TEST(RunJobs, FailingCallbackDoesNotChangeTheResult) {
  std::vector<Job> jobs = {ok_job("a", 2), ok_job("b", 3), ok_job("c", 1)};
  int calls = 0;
  const RunResult r = run_jobs(
      jobs, 2, [&](int, int, const std::string&, const std::vector<R>&, const std::optional<std::string>&) {
        ++calls;
        throw std::runtime_error("receiver broke");
      });
  // The callback throws every time and is still called for each job, and all 2 + 3 + 1 records
  // arrive.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(r.records.size(), 6U);
  EXPECT_TRUE(r.errors.empty());
}

TEST(Sources, ListsInDisplayOrder) {
  auto names = [](const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& j : jobs) out.push_back(j.name);
    return out;
  };
  EXPECT_EQ(names(ORIGINAL_SOURCES()),
            (std::vector<std::string>{"Claude Code", "Codex", "ZCode", "OpenCode", "Hermes"}));
  EXPECT_EQ(names(NEW_SOURCES()),
            (std::vector<std::string>{"Agnes", "OpenClaw AutoClaw", "MHAgent", "DSH", "WorkBuddy",
                                      "WorkBuddy AI", "Kilo", "Gemini CLI", "Cline"}));
  EXPECT_EQ(names(SUSPECT_SOURCES()), (std::vector<std::string>{"MiniMax", "ModexData", "CC Switch"}));
  const auto merged = names(all_merged_sources());
  // The 5 original and 9 new sources. The 3 suspect ones are not part of the merged list.
  ASSERT_EQ(merged.size(), 14U);
  EXPECT_EQ(merged.front(), "Claude Code");
  EXPECT_EQ(merged.back(), "Cline");
  // Every job has its scanner and its row of HAND_SOURCES.
  for (const auto* list : {&ORIGINAL_SOURCES(), &NEW_SOURCES(), &SUSPECT_SOURCES()}) {
    for (const Job& j : *list) {
      EXPECT_TRUE(static_cast<bool>(j.scan)) << j.name;
      EXPECT_NE(hand_source(j.name), nullptr) << j.name;
    }
  }
  EXPECT_EQ(names(all_merged_sources(false)), merged);
}

TEST(Sources, RunOverAnEmptyHomeFindsNothingAndFlushSavesAnEmptyCache) {
  testing::FixtureHome home;
  scan_cache::testing::restart();  // the store follows this home
  // The counters may already hold counts from earlier in the process, so the checks below compare
  // against this snapshot instead of zero.
  const CacheStatsCopy before = CACHE_STATS().copy();
  int calls = 0;
  const RunResult r = run_all_sources(8, true,
                                      [&](int done, int total, const std::string&, const std::vector<R>&,
                                          const std::optional<std::string>& error) {
                                        ++calls;
                                        EXPECT_EQ(total, 14);
                                        EXPECT_EQ(done, calls);
                                        EXPECT_EQ(error, std::nullopt);
                                      });
  EXPECT_EQ(calls, 14);
  EXPECT_TRUE(r.records.empty());
  EXPECT_TRUE(r.errors.empty());
  // Every source missed: nothing to fingerprint.
  const CacheStatsCopy stats = flush_cache();
  EXPECT_EQ(stats.miss - before.miss, 14);
  EXPECT_EQ(stats.hit, before.hit);
  EXPECT_EQ(stats.verdict, before.verdict);
  std::vector<std::string> names;
  // Lists the whole directory, so any extra file left behind by the save fails the test as well.
  for (const auto& e : fs::directory_iterator(home.local() / "Vireon"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"scan-cache.json"});
  // Compared byte for byte, so key order, spacing and the fmt number all count. A file that cannot
  // be read becomes an empty string and fails as a plain mismatch.
  EXPECT_EQ(core::read_file(home.local() / "Vireon" / "scan-cache.json").value_or(""),
            R"({"fmt":9,"sources":{},"verdicts":{},"files":{}})");
}

}  // namespace
}  // namespace vireon::collect
