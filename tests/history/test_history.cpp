// The history over a sequence of builds: a source that disappears stays counted, one seen again is
// not counted twice, one whose numbers changed is replaced; a damaged or foreign file is moved
// aside and made anew; nothing is written while a build brings nothing new.
#include "history/history.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "tests/support/fixture_home.hpp"

namespace {

namespace fs = std::filesystem;
using vireon::core::R;
namespace history = vireon::history;

R rec(const std::string& agent, const std::string& session, const std::string& key, std::int64_t inp,
      std::int64_t out = 0) {
  R r = vireon::core::make_r(agent, "2025-03-02", session, "claude-sonnet-4", {inp, 0, 0, out, 0}, {}, key);
  r.ts = 1740900000;
  r.project = "/home/dev/app";
  return r;
}

std::int64_t tokens(const std::vector<R>& run, const history::Folded& f) {
  std::int64_t n = 0;
  for (const R& r : run) n += r.total();
  for (const R& r : f.retained) n += r.total();
  return n;
}

class HistoryTest : public ::testing::Test {
 protected:
  vireon::testing::FixtureHome home;
  fs::path file = home.root() / "state" / "history.sqlite";
};

TEST_F(HistoryTest, KeepsGoneSourcesAndReplacesChangedOnes) {
  history::Store store(file);
  const std::vector<R> both = {rec("claude-code", "s1", "m1", 100), rec("claude-code", "s1", "m2", 10),
                               rec("codex", "t1", "", 1000, 5)};
  // First build: everything is in the run, nothing is kept apart.
  history::Folded f = store.fold(both, 1000);
  EXPECT_TRUE(f.retained.empty());
  EXPECT_EQ(f.member["records"], 3);
  EXPECT_EQ(tokens(both, f), 1115);

  // The Codex log is deleted: its record stays counted and is marked per agent.
  const std::vector<R> without = {both[0], both[1]};
  f = store.fold(without, 2000);
  ASSERT_EQ(f.retained.size(), 1u);
  EXPECT_EQ(f.retained[0].agent, "codex");
  EXPECT_EQ(f.retained[0].session, "t1");
  EXPECT_EQ(f.retained[0].inp, 1000);
  EXPECT_EQ(f.retained[0].project, "/home/dev/app");
  EXPECT_EQ(f.retained[0].ts, 1740900000);
  EXPECT_EQ(tokens(without, f), 1115);
  ASSERT_EQ(f.member["retained"].size(), 1u);
  EXPECT_EQ(f.member["retained"][0]["agent"], "codex");
  EXPECT_EQ(f.member["retained"][0]["tokens"], 1005);
  EXPECT_EQ(f.member["mark"], history::RETAINED_MARK);

  // Restored: seen again, counted once.
  f = store.fold(both, 3000);
  EXPECT_TRUE(f.retained.empty());
  EXPECT_EQ(tokens(both, f), 1115);
  EXPECT_TRUE(f.member["retained"].empty());

  // A log re-read with other numbers (a key-less record among them): the source is replaced.
  const std::vector<R> changed = {rec("claude-code", "s1", "m1", 100), rec("claude-code", "s1", "m2", 50),
                                  rec("codex", "t1", "", 2000, 5)};
  f = store.fold(changed, 4000);
  EXPECT_TRUE(f.retained.empty());
  EXPECT_EQ(f.member["records"], 3);
  // ... and when it then disappears, the new numbers are the ones kept.
  f = store.fold({changed[0], changed[1]}, 5000);
  ASSERT_EQ(f.retained.size(), 1u);
  EXPECT_EQ(f.retained[0].inp, 2000);

  // A fresh store on the same file (the next start) reads the same.
  history::Store again(file);
  f = again.fold({changed[0], changed[1]}, 6000);
  ASSERT_EQ(f.retained.size(), 1u);
  EXPECT_EQ(f.retained[0].inp, 2000);
}

TEST_F(HistoryTest, WritesNothingWhenNothingChanged) {
  history::Store store(file);
  const std::vector<R> run = {rec("claude-code", "s1", "m1", 100), rec("claude-code", "s2", "m2", 10)};
  store.fold(run, 1000);
  const auto data_version = [&] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT max(last_seen), count(*) FROM sources", -1, &st, nullptr);
    sqlite3_step(st);
    const std::int64_t v = sqlite3_column_int64(st, 0) * 100 + sqlite3_column_int64(st, 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
  };
  const std::int64_t before = data_version();
  std::error_code ec;
  fs::path wal = file;
  wal += "-wal";
  const auto wal_size = fs::exists(wal) ? fs::file_size(wal) : 0;
  store.fold(run, 2000);
  EXPECT_EQ(data_version(), before);  // no source touched
  EXPECT_EQ(fs::exists(wal) ? fs::file_size(wal) : 0, wal_size);
}

TEST_F(HistoryTest, DamagedOrForeignFilesAreMovedAsideAndMadeAnew) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path&);
  };
  const Case cases[] = {
      {"not a database",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary) << std::string(8192, 'x'); }},
      {"truncated header",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary) << "SQLite format 3" << std::string(90, '\0');
       }},
      {"a history whose pages are damaged",
       [](const fs::path& p) {
         {
           history::Store store(p);
           std::vector<R> run;
           for (int i = 0; i < 2000; ++i) run.push_back(rec("codex", "t" + std::to_string(i), "", 10 + i));
           store.fold(run, 1000);
         }
         const auto size = fs::file_size(p);
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(4096);
         f << std::string(size - 4096, '\xff');
       }},
      {"another program's database",
       [](const fs::path& p) {
         sqlite3* db = nullptr;
         sqlite3_open(p.string().c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('mine')", nullptr, nullptr,
                      nullptr);
         sqlite3_close(db);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    c.plant(file);
    const auto planted = fs::file_size(file);
    history::Store store(file);
    const history::Folded f = store.fold({rec("claude-code", "s1", "m1", 100)}, 1000);
    EXPECT_FALSE(f.member.contains("error")) << f.member.dump();
    EXPECT_EQ(f.member["records"], 1);
    fs::path bad = file;
    bad += ".bad";
    ASSERT_TRUE(fs::exists(bad));
    EXPECT_EQ(fs::file_size(bad), planted);  // kept as it was, for the user to look at
  }
}

TEST_F(HistoryTest, KeepsTheNewestLimitsAndClears) {
  history::Store store(file);
  EXPECT_TRUE(store.limits().empty());
  EXPECT_FALSE(fs::exists(file));  // reading makes no database
  store.record_limits(
      {{"claude-code", "5h", 300, 42, 5000, 1000}, {"claude-code", "weekly", 10080, 10, 9000, 1000}});
  store.record_limits({{"claude-code", "5h", 300, 30, 5000, 900}});  // older: ignored
  store.record_limits({{"claude-code", "5h", 300, 55, 5000, 1100}});
  const auto limits = store.limits();
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_EQ(limits[0].window, "5h");
  EXPECT_EQ(limits[0].used_percent, 55);
  EXPECT_EQ(limits[1].window, "weekly");

  store.fold({rec("codex", "t1", "", 10)}, 1000);
  EXPECT_TRUE(store.clear());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(store.limits().empty());
  const history::Folded f = store.fold({}, 2000);  // made anew, empty: nothing kept from before
  EXPECT_TRUE(f.retained.empty());
  EXPECT_EQ(f.member["records"], 0);
}

TEST_F(HistoryTest, OffNeitherWritesNorReads) {
  history::set_enabled(false);
  const history::Folded f = history::fold_build({rec("claude-code", "s1", "m1", 100)}, 1000);
  history::set_enabled(true);
  EXPECT_EQ(f.member, (vireon::core::Json{{"enabled", false}}));
  EXPECT_TRUE(f.retained.empty());
  EXPECT_FALSE(fs::exists(history::default_store().file()));
}

}  // namespace
