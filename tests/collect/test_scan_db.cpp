// Private database copies and the database locator.
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/db/db_copy.hpp"
#include "core/paths.hpp"
#include "db_fixtures.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/special_files.hpp"

namespace vp = vireon::collect;
namespace fs = std::filesystem;
using vireon::testing::exec_sql;
using vireon::testing::FixtureHome;

namespace {

// Everything under `dir`: relative path -> (bytes, modification time).
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& dir) {
  // Comparing two of these maps shows added, removed and rewritten files at once, and also a file
  // that was touched but kept its bytes.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // Binary mode keeps the bytes as they are on platforms that translate line ends in text mode.
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    out[fs::relative(e.path(), dir).string()] = {s.str(), e.last_write_time()};
  }
  return out;
}

// Lists what is left in the fixture's temporary folder, where open_ro makes its copies; anything
// in it after a copy has ended was not cleaned up.
std::vector<std::string> leftovers(const FixtureHome& h) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(h.tmp())) out.push_back(e.path().filename().string());
  return out;
}

// A query without a row gives -1, a value COUNT(*) cannot return, so a missing answer is not
// mistaken for an empty table.
std::int64_t count_rows(sqlite3* db, const char* sql) {
  vp::Stmt q(db, sql);
  return q.step() ? q.value(0).get<std::int64_t>() : -1;
}

}  // namespace

TEST(OpenRo, CopiesLogFilesSoUncheckpointedRowsAreSeenAndLeavesTheToolsFilesAlone) {
  FixtureHome h;
  const fs::path db = h.home() / ".tool" / "state.db";
  // WAL mode is stored in the database file itself, so the connection opened next works with a log
  // without asking for it.
  exec_sql(db, "PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER);");
  // A live writer keeps its rows in the write-ahead log: no checkpoint while it stays open.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(vireon::core::path_text(db).c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES (1), (2), (3);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // Guards the premise: without a log file the three rows would be in the main file, and copying
  // that alone would pass.
  ASSERT_TRUE(fs::exists(db.string() + "-wal"));
  // Puts the file ten years back, so that a copy carrying the current time instead of the source's
  // time is easy to tell apart below.
  fs::last_write_time(db, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 10));
  // Taken after the date change and while the log is in place, so the later comparison covers the
  // log files too.
  const auto before = snapshot(db.parent_path());

  // Declared outside the block because the path is needed once the copy, which owns the folder, is
  // gone.
  fs::path folder;
  {
    const vp::RoCopy copy = vp::open_ro(db);
    folder = copy.dir.path();
    EXPECT_EQ(folder.parent_path(), h.tmp());
    EXPECT_TRUE(folder.filename().string().starts_with("v3_"));
    // The rows exist in the log only, so a count of 3 shows that the log was copied and is read
    // together with the main file.
    EXPECT_EQ(count_rows(copy.db.get(), "SELECT COUNT(*) FROM t"), 3);
    EXPECT_EQ(fs::last_write_time(folder / "state.db"), fs::last_write_time(db));
    EXPECT_TRUE(fs::exists(folder / "state.db-wal"));
    EXPECT_TRUE(fs::exists(folder / "state.db-shm"));
  }
  // Leaving the block destroyed the copy, and its folder must go with it.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(snapshot(db.parent_path()), before);
  // Closed after the comparison on purpose: closing the last connection checkpoints the log and
  // removes it, which would itself change the snapshot.
  sqlite3_close(writer);
}

TEST(OpenRo, FailuresRemoveTheTemporaryFolder) {
  // The make function prepares the bad path inside the home of its case and returns it, so the
  // cases share no files.
  struct Case {
    const char* name;
    std::function<fs::path(FixtureHome&)> make;
    bool db_error;  // DbError (SQLite) rather than a copy failure
  };
  const Case cases[] = {
      {"missing file", [](FixtureHome& h) { return h.home() / "none.db"; }, true},
      {"folder in place of the file",
       [](FixtureHome& h) {
         fs::create_directories(h.home() / "dir.db");
         return h.home() / "dir.db";
       },
       false},
      {"named pipe",
       [](FixtureHome& h) {
         const fs::path p = h.home() / "pipe.db";
         return vireon::testing::make_special_file(p);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No FIFO on Windows, and its stand-in, the NUL device, names a device in every folder there.
    if (!vireon::testing::fifos_in_folders() && std::string(c.name) == "named pipe") continue;
    // A home per case keeps the check for leftovers at the end tied to the case that ran.
    FixtureHome h;
    const fs::path p = c.make(h);
    if (c.db_error) {
      EXPECT_THROW(vp::open_ro(p), vp::DbError);
    } else {
      // Written out instead of using EXPECT_THROW because the message is checked as well. The
      // DbError handler stands first so that a database error is not taken by the more general one
      // below.
      try {
        vp::open_ro(p);
        ADD_FAILURE() << "no failure";
      } catch (const vp::DbError&) {
        ADD_FAILURE() << "copy failure reported as a database error";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("复制数据库失败"), std::string::npos) << e.what();
      }
    }
    EXPECT_TRUE(leftovers(h).empty());
  }
}

TEST(OpenRo, FileThatIsNotADatabaseFailsOnFirstQuery) {
  FixtureHome h;
  // SQLite does not read the header when it opens a file, so open_ro succeeds on these bytes and
  // the error comes with the first statement that needs the schema.
  const fs::path p = h.write("junk.db", std::string(5000, '\x7f'));
  {
    // The block ends the copy's life before the temporary folder is checked.
    const vp::RoCopy copy = vp::open_ro(p);
    try {
      vp::Stmt q(copy.db.get(), "SELECT * FROM sqlite_master");
      q.step();
      ADD_FAILURE() << "no failure";
    } catch (const vp::DbError& e) {
      EXPECT_STREQ(e.what(), "file is not a database");
    }
  }
  EXPECT_TRUE(leftovers(h).empty());
}

TEST(FindDb, PicksPreferredThenLargestWithinFourLevels) {
  struct File {
    const char* path;
    std::size_t size;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::vector<std::string> preferred;
    const char* want;  // relative to the root, "" for nothing
  };
  // The sizes and names are chosen to make the wrong rule lose: "SQLite.db" has 200 bytes and
  // would win over the 300 of "DATA.DB" if preferred names ignored case, and "deeper.db" stays
  // unfound five folders down although it is preferred.
  const Case cases[] = {
      {"preferred beats larger, at any read depth",
       {{"big.db", 9000}, {"a/b/c/sqlite.db", 10}},
       {"sqlite.db"},
       "a/b/c/sqlite.db"},
      {"preferred names are tried in order",
       {{"one.db", 10}, {"two.db", 10}},
       {"missing.db", "two.db", "one.db"},
       "two.db"},
      {"preferred inside Cache or logs is not found",
       {{"CaChE/sqlite.db", 10}, {"x/logs/sqlite.db", 10}, {"other.sqlite3", 5}},
       {"sqlite.db"},
       "other.sqlite3"},
      {"every skipped folder name",
       {{"gpucache/a.db", 1}, {"Node_Modules/b.db", 1}, {"BACKUPS/c.db", 1}},
       {},
       ""},
      {"endings ignore case, preferred names do not",
       {{"DATA.DB", 300}, {"SQLite.db", 200}, {"notes.txt", 9000}, {"x.sqlite-wal", 9000}},
       {"sqlite.db"},
       "DATA.DB"},
      {"equal sizes: greatest path", {{"a/x.db", 4096}, {"b/x.db", 4096}}, {}, "b/x.db"},
      {"four folders down is read", {{"1/2/3/4/deep.db", 1}}, {}, "1/2/3/4/deep.db"},
      {"five folders down is not", {{"1/2/3/4/5/deeper.db", 1}}, {"deeper.db"}, ""},
      {"no candidates", {{"readme.md", 1}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHome h;
    const fs::path root = h.home() / "tool";
    fs::create_directories(root);
    // The files hold nothing but the letter x, so the choice can rest on place, name and size, not
    // on whether a file is a real database.
    for (const auto& f : c.files) h.write(root / f.path, std::string(f.size, 'x'));
    const auto got = vp::find_db(root, c.preferred);
    if (*c.want == '\0') {
      // The streamed text is evaluated only when the expectation fails, which is when the optional
      // holds a path, so the dereference does not meet an empty one.
      EXPECT_FALSE(got.has_value()) << got->string();
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, root / c.want);
    }
  }
}

TEST(FindDb, RootFileMissingRootLinkLoopsAndUnreadableFolders) {
  VIREON_SKIP_WITHOUT_LINKS();
  FixtureHome h;
  const fs::path file = h.write("tool/settings.json", "{}");
  EXPECT_EQ(vp::find_db(file, {"x.db"}), file);  // a file root is returned whatever its name
  EXPECT_FALSE(vp::find_db(h.home() / "absent").has_value());

  const fs::path root = h.home() / "tool";
  // A link to the root inside the root would give an endless descent if the search followed it;
  // returning at all is part of the test.
  fs::create_directory_symlink(root, root / "loop");
  h.write(root / "sub" / "a.db", "12345");
  const fs::path locked = root / "locked";
  // With 100000 bytes against 5 this file wins wherever the folder can be read, so the result
  // tells whether it was entered.
  h.write(locked / "huge.db", std::string(100000, 'x'));
  // An unreadable folder must be passed over without ending the search, and "sub/a.db" is then the
  // largest file in reach.
  fs::permissions(locked, fs::perms::none);
  const bool can_bypass = vireon::testing::permissions_bypassed();  // root reads it anyway
  EXPECT_EQ(vp::find_db(root), can_bypass ? locked / "huge.db" : root / "sub" / "a.db");
  // The rights are given back so that the folder can be listed and removed again with the home.
  fs::permissions(locked, fs::perms::owner_all);
}

TEST(DbValues, TextOfAValueAndDecimalValues) {
  using vp::Json;
  EXPECT_EQ(vp::value_text(Json(42)), "42");
  EXPECT_EQ(vp::value_text(Json(-7)), "-7");
  // A whole floating-point number keeps its ".0", which sets it apart from the integer, and the
  // large one below is written out without an exponent.
  EXPECT_EQ(vp::value_text(Json(1.0)), "1.0");
  EXPECT_EQ(vp::value_text(Json(16.9)), "16.9");
  EXPECT_EQ(vp::value_text(Json(1700000000.5)), "1700000000.5");
  EXPECT_EQ(vp::value_text(Json(nullptr)), "");
  EXPECT_EQ(vp::value_text(Json("abc")), "abc");

  struct Case {
    Json in;
    std::optional<double> want;
  };
  // Spaces around the number, a plus sign and an exponent are accepted. "inf" and "0x10" are
  // refused although the C library's strtod would take both, so the parser cannot be swapped for
  // it without further checks.
  const Case cases[] = {{Json(2), 2.0},
                        {Json(1.5), 1.5},
                        {Json(" 6.4 "), 6.4},
                        {Json("+3"), 3.0},
                        {Json("1e2"), 100.0},
                        {Json("n/a"), std::nullopt},
                        {Json("inf"), std::nullopt},
                        {Json("0x10"), std::nullopt},
                        {Json(""), std::nullopt},
                        {Json(nullptr), std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(vp::decimal_value(c.in), c.want);
  }
}

TEST(DbValues, ColumnTypesAndBrokenText) {
  FixtureHome h;
  const fs::path db = h.home() / "v.db";
  // The column has no declared type, so SQLite converts nothing and the rows keep their five kinds
  // of value: integer, real, text, blob and null.
  exec_sql(db, "CREATE TABLE t (v); INSERT INTO t VALUES (5), (2.5), ('txt'), (x'41ff42'), (NULL);");
  const vp::RoCopy copy = vp::open_ro(db);
  vp::Stmt q(copy.db.get(), "SELECT v FROM t ORDER BY rowid");
  std::vector<vp::Json> got;
  while (q.step()) got.push_back(q.value(0));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[0].is_number_integer());
  EXPECT_TRUE(got[1].is_number_float());
  EXPECT_EQ(got[2], "txt");
  // The blob is the letter A, the byte ff and the letter B. The literal is split because B is a
  // hex digit and would otherwise be read as part of the escape before it.
  EXPECT_EQ(got[3],
            "A\xEF\xBF\xBD"
            "B");  // undecodable byte replaced, so the value can be written as JSON
  EXPECT_TRUE(got[4].is_null());
}
