// The database scanners on fixture homes: each source's representative database, the row and
// column rules that differ between sources, and bad databases.
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "collect/db/db_copy.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "db_fixtures.hpp"
#include "tests/support/fixture_home.hpp"

namespace vp = vireon::collect;
namespace fs = std::filesystem;
namespace vt = vireon::testing;
using vp::Json;
using vt::exec_sql;
using vt::FixtureHome;

namespace {

// Ties a scanner to the function that builds its fixture, so the tests can run the same checks
// over the whole table.
struct Source {
  const char* name;
  const char* fixture_dir;
  vp::ScanResult (*scan)();
  // Lays the fixture database under the given folders and returns its path, which the corruption
  // test then overwrites.
  fs::path (*make)(const fs::path& home, const fs::path& appdata);
  bool pair;  // returns a scan meta
};

// Adding a scanner needs a row here and a fixture folder with SQL of the same name; the first test
// below compares the two lists.
const Source SOURCES[] = {
    {"ZCode", "zcode", vp::scan_zcode, vt::make_zcode_fixture, false},
    {"OpenCode", "opencode", vp::scan_opencode, vt::make_opencode_fixture, false},
    {"Hermes", "hermes", vp::scan_hermes, vt::make_hermes_fixture, false},
    {"Agnes", "agnes", vp::scan_agnes, vt::make_agnes_fixture, true},
    {"OpenClaw AutoClaw", "openclaw_autoclaw", vp::scan_openclaw_autoclaw, vt::make_openclaw_autoclaw_fixture,
     true},
    {"MiniMax", "minimax", vp::scan_minimax, vt::make_minimax_fixture, true},
    {"ModexData", "modexdata", vp::scan_modex, vt::make_modexdata_fixture, true},
    {"CC Switch", "ccswitch", vp::scan_ccswitch, vt::make_ccswitch_fixture, true},
};

// Leaves out the time, project, hourly cache write and tool cost, so the comparison with
// expected.json does not see them. Tests that care about those fields compare whole records or
// check them one by one.
Json record_json(const vp::R& r) {
  return Json{{"agent", r.agent}, {"date", r.date}, {"session", r.session}, {"model", r.model},
              {"inp", r.inp},     {"cw", r.cw},     {"cr", r.cr},           {"out", r.out},
              {"think", r.think}, {"note", r.note}, {"key", r.key}};
}

// Starts from an explicit array, because a default Json is null and an empty scan would then not
// equal an expected []. The order of the scan is kept and counts in the comparison.
Json records_json(const std::vector<vp::R>& recs) {
  Json out = Json::array();
  for (const auto& r : recs) out.push_back(record_json(r));
  return out;
}

// Expected metas can hold the database's path, which lies in a home that differs from run to run,
// so placeholders are filled in the text before it is parsed.
Json expected_for(const Source& s, const FixtureHome& h) {
  std::string text = vt::fixture_text(std::string(s.fixture_dir) + "/expected.json");
  return Json::parse(h.fill_placeholders(text, /*json=*/true));
}

// Scanners work on a copy of the database in the temporary folder; an empty folder after a scan
// means the copy was removed.
bool tmp_is_empty(const FixtureHome& h) {
  return fs::is_empty(h.tmp());
}

// One record per row of `values`, read by the Agnes scanner: the ledger with the given
// input_tokens column values (SQL literals).
std::vector<vp::R> agnes_with_inputs(const FixtureHome& h, const std::vector<std::string>& inputs) {
  // The columns have no declared type, so SQLite converts nothing on insert: '12' stays text and
  // 12.9 stays a real. With an INTEGER column the text would become a number and the type rules
  // could not be tested.
  std::string sql =
      "CREATE TABLE usage_ledger (session_id, created_timestamp, model, input_tokens, output_tokens, "
      "total_tokens, "
      "cache_read_tokens, cache_write_tokens);";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The timestamp is the row's index, which gives the rows distinct times in the order of the
    // inputs.
    sql += "INSERT INTO usage_ledger VALUES ('s', " + std::to_string(i) + ", 'agnes-1', " + inputs[i] +
           ", 0, 0, 0, 0);";
  }
  exec_sql(h.home() / ".agnes" / "ledger.db", sql);
  return vp::scan_agnes().records;
}

// The report lines of a scan as the audit prints them, one per line.
std::string report_text(const vp::ScanResult& res) {
  std::string s;
  for (const std::string& line : res.report) s += line + "\n";
  return s;
}

}  // namespace

// Returns a pointer into the static table, or nullptr for an unknown folder, which callers must
// check.
const Source* source_of(const std::string& fixture_dir) {
  for (const auto& s : SOURCES) {
    if (fixture_dir == s.fixture_dir) return &s;
  }
  return nullptr;
}

TEST(DbScanners, EveryFixtureFolderHasItsScannerAndEveryScannerItsFolder) {
  const std::vector<std::string> dirs = vt::fixture_dirs(vt::holds_sql);
  for (const std::string& d : dirs) EXPECT_NE(source_of(d), nullptr) << "no scanner for fixture folder " << d;
  // With a scanner found for each folder, equal counts leave no scanner without one.
  EXPECT_EQ(dirs.size(), std::size(SOURCES));
}

TEST(DbScanners, FixtureDatabasesGiveTheExpectedRecordsAndMeta) {
  for (const std::string& dir : vt::fixture_dirs(vt::holds_sql)) {
    SCOPED_TRACE(dir);
    const Source* found = source_of(dir);
    // Stops the test here, since the next line dereferences the pointer.
    ASSERT_NE(found, nullptr);
    const Source& s = *found;
    FixtureHome h;
    const fs::path db = s.make(h.home(), h.appdata());
    const Json want = expected_for(s, h);
    const vp::ScanResult got = s.scan();
    EXPECT_EQ(records_json(got.records), want["records"]);
    if (s.pair) {
      ASSERT_TRUE(got.meta.has_value());
      // Compares the printed text because a plain comparison would not have to notice swapped
      // members.
      EXPECT_EQ(got.meta->dump(), want["meta"].dump());  // member order matters
    } else {
      EXPECT_FALSE(got.meta.has_value());
    }
    EXPECT_TRUE(tmp_is_empty(h));
  }
}

TEST(DbScanners, AbsentSourcesGiveNothing) {
  FixtureHome h;
  for (const auto& s : SOURCES) {
    SCOPED_TRACE(s.name);
    const vp::ScanResult got = s.scan();
    EXPECT_TRUE(got.records.empty());
    if (s.pair) {
      ASSERT_TRUE(got.meta.has_value());
      // These sources return a meta even when there is nothing to scan, as an empty object and not
      // as a missing value, so callers can tell it from sources without one.
      EXPECT_EQ(*got.meta, Json::object());
    } else {
      EXPECT_FALSE(got.meta.has_value());
    }
  }
}

TEST(DbScanners, ScanningLeavesTheToolsFolderUntouched) {
  FixtureHome h;
  vt::make_db_fixtures(h.home(), h.appdata());
  // Takes the bytes and the write time of the regular files under both roots, keyed by path. New
  // files, changed content and mere rewrites all show up as a difference between two listings.
  const auto listing = [&] {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
    for (const auto& root : {h.home(), h.appdata()}) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream b;
        b << in.rdbuf();
        out[e.path().string()] = {b.str(), e.last_write_time()};
      }
    }
    return out;
  };
  const auto before = listing();
  // The results do not matter here, just the traces on disk. Opening a database in place could
  // leave files beside it, such as a journal.
  for (const auto& s : SOURCES) s.scan();
  EXPECT_EQ(listing(), before);  // no journal, log or lock file appeared, nothing changed
}

TEST(DbScanners, CorruptDatabaseIsADatabaseErrorOfEachSource) {
  for (const auto& s : SOURCES) {
    SCOPED_TRACE(s.name);
    FixtureHome h;
    const fs::path db = s.make(h.home(), h.appdata());
    {
      // Truncates first, so nothing of the valid database remains; the inner block closes the
      // stream before the scan reads the file.
      std::ofstream out(db, std::ios::binary | std::ios::trunc);
      out << std::string(65536, '\x13');  // larger than any other database of the fixture
    }
    // The sources differ in how they report a broken database, and the branches pin each way:
    // ZCode throws, OpenCode fills the error with the file's name in front, Hermes adds a report
    // line as well, and the rest put the message in their meta.
    if (std::string_view(s.name) == "ZCode") {
      EXPECT_THROW(s.scan(), vp::DbError);
    } else if (std::string_view(s.name) == "OpenCode") {
      // OpenCode reads several files: a broken one is the scan's error, the others still count.
      const auto got = s.scan();
      EXPECT_TRUE(got.records.empty());
      ASSERT_TRUE(got.error.has_value());
      EXPECT_TRUE(got.error->ends_with("opencode.db: file is not a database")) << *got.error;
    } else if (std::string_view(s.name) == "Hermes") {
      ::testing::internal::CaptureStdout();
      const auto got = s.scan();
      // The warning travels in the result's report. The scanner itself must print nothing, so that
      // the caller decides where the line goes.
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
      EXPECT_EQ(report_text(got), "    ⚠ Hermes 查询失败: file is not a database\n");
      EXPECT_EQ(got.error, "file is not a database");
      EXPECT_TRUE(got.records.empty());
    } else {
      const auto got = s.scan();
      EXPECT_TRUE(got.records.empty());
      // The error is the meta's sole member: no database path or row count is left in it when the
      // first read fails.
      EXPECT_EQ(got.meta->dump(), Json({{"error", "file is not a database"}}).dump());
    }
    // The copy has to be removed on the failing path too, including the one that leaves by an
    // exception.
    EXPECT_TRUE(tmp_is_empty(h));
  }
}

TEST(DbScanners, LockedDatabaseIsReadFromItsCommittedState) {
  FixtureHome h;
  const fs::path db = vt::make_opencode_fixture(h.home(), h.appdata());
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(vireon::core::path_text(db).c_str(), &writer), SQLITE_OK);
  // The transaction stays open during the scan, holding SQLite's exclusive lock. The pending row
  // has a token count, so it would come out as a fourth record if uncommitted data were read.
  ASSERT_EQ(
      sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO session (id, tokens_input) VALUES ('pending', 1);",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  // The fixture's three sessions come back although the writer still holds the lock.
  EXPECT_EQ(vp::scan_opencode().records.size(), 3u);
  sqlite3_exec(writer, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
}

TEST(DbScanners, CopyFailureFailsTheScanner) {
  FixtureHome h;
  fs::create_directories(h.home() / ".zcode" / "cli" / "db" / "db.sqlite");  // a folder, not a file
  // A source that exists but cannot be copied must not look like an absent one, which gives an
  // empty result without an error.
  EXPECT_THROW(vp::scan_zcode(), std::runtime_error);
  EXPECT_TRUE(tmp_is_empty(h));
}

TEST(DbScanners, MissingTableFailsZCodeButNotOpenCodesSessionWithoutUsage) {
  FixtureHome h;
  exec_sql(h.home() / ".zcode" / "cli" / "db" / "db.sqlite", "CREATE TABLE other (x);");
  // Written out instead of EXPECT_THROW because the message is checked too: it is SQLite's own
  // text with no prefix.
  try {
    vp::scan_zcode();
    ADD_FAILURE() << "no failure";
  } catch (const vp::DbError& e) {
    EXPECT_STREQ(e.what(), "no such table: model_usage");
  }
  // OpenCode 1.2's session table has no usage columns: nothing to count there, and no failure.
  exec_sql(h.home() / ".local" / "share" / "opencode" / "opencode.db",
           "CREATE TABLE session (id, directory);");
  const auto res = vp::scan_opencode();
  EXPECT_TRUE(res.records.empty());
  EXPECT_FALSE(res.error.has_value());
}

// The value's type decides before its content does. Text and blobs count 0 even when they hold
// digits, reals lose their fraction (12.9 gives 12, 0.4 gives 0), negatives become 0, and 1e300 is
// capped at the largest 64-bit integer instead of overflowing in the conversion.
TEST(DbScanners, CountColumnsFollowTheCountRuleByValueType) {
  struct Case {
    const char* literal;
    std::int64_t want;
  };
  const Case cases[] = {
      {"1234", 1234},
      {"12.9", 12},
      {"'12'", 0},
      {"x'3132'", 0},
      {"NULL", 0},
      {"-5", 0},
      {"0.4", 0},
      {"1e300", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
  };
  FixtureHome h;
  std::vector<std::string> inputs;
  for (const auto& c : cases) inputs.push_back(c.literal);
  const auto recs = agnes_with_inputs(h, inputs);
  // Rows whose counts all come to 0 still give a record, which keeps the records in step with the
  // cases for the indexed comparison below.
  ASSERT_EQ(recs.size(), std::size(cases));
  for (std::size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(cases[i].literal);
    EXPECT_EQ(recs[i].inp, cases[i].want);
  }
}

// The stored input includes the cache reads, so the record's input is the difference, not below 0.
// The count rule is applied to both columns first: 1000.9 and 300.2 become 1000 and 300 and give
// 700, and -50 becomes 0 and leaves 1000 as it is.
TEST(DbScanners, ZCodeTakesCacheReadsOutOfInput) {
  struct Case {
    const char* input;
    const char* cache_read;
    std::int64_t inp, cr;
  };
  // In the last case the negative input turns into 0 before the subtraction. Subtracting the raw
  // values would overflow a 64-bit integer.
  const Case cases[] = {
      {"1000", "300", 700, 300},
      {"100", "300", 0, 300},
      {"1000", "NULL", 1000, 0},
      {"'1000'", "300", 0, 300},
      {"1000.9", "300.2", 700, 300},
      {"1000", "-50", 1000, 0},
      {"-9223372036854775807", "9223372036854775807", 0, std::numeric_limits<std::int64_t>::max()},
  };
  FixtureHome h;
  std::string sql =
      "CREATE TABLE model_usage (model_id, session_id, started_at, input_tokens, output_tokens, "
      "reasoning_tokens, "
      "cache_creation_input_tokens, cache_read_input_tokens);";
  for (const auto& c : cases) {
    sql += std::string("INSERT INTO model_usage VALUES ('m', 's', 0, ") + c.input + ", 0, 0, 0, " +
           c.cache_read + ");";
  }
  exec_sql(h.home() / ".zcode" / "cli" / "db" / "db.sqlite", sql);
  const auto recs = vp::scan_zcode().records;
  ASSERT_EQ(recs.size(), std::size(cases));
  for (std::size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].input) + " - " + cases[i].cache_read);
    EXPECT_EQ(recs[i].inp, cases[i].inp);
    EXPECT_EQ(recs[i].cr, cases[i].cr);
    // A start time of 0 is taken as a real moment, the epoch's first day, and not as a missing
    // date.
    EXPECT_EQ(recs[i].date, "1970-01-01");
  }
}

// A JSON object with a non-empty text as its id gives that id. Other texts, including objects
// without a usable id, arrays and broken JSON, are kept whole in lower case, which is why
// providerID comes out as providerid. NULL and the empty text give "unknown".
TEST(DbScanners, OpenCodeModelColumn) {
  struct Case {
    const char* literal;
    const char* want;
  };
  const Case cases[] = {
      {R"('{"providerID":"anthropic","id":"claude-sonnet-4"}')", "claude-sonnet-4"},
      {"'gpt-5'", "gpt-5"},
      {R"('{"providerID":"OpenAI"}')", R"({"providerid":"openai"})"},
      {R"('{"id":""}')", R"({"id":""})"},
      {R"('{"id":7}')", R"({"id":7})"},
      {R"('["x"]')", R"(["x"])"},
      {R"('{"id":')", R"({"id":)"},
      {"NULL", "unknown"},
      {"''", "unknown"},
  };
  FixtureHome h;
  std::string sql =
      "CREATE TABLE session (id, model, time_created, tokens_input, tokens_output, tokens_reasoning, "
      "tokens_cache_read, tokens_cache_write);";
  int n = 0;
  for (const auto& c : cases) {
    // The id goes in without quotes and so is stored as an integer, in a column without a type.
    // The key is checked against its digits below.
    sql +=
        "INSERT INTO session VALUES (" + std::to_string(n++) + ", " + c.literal + ", NULL, 1, 0, 0, 0, 0);";
  }
  exec_sql(h.home() / ".local" / "share" / "opencode" / "opencode.db", sql);
  const auto recs = vp::scan_opencode().records;
  ASSERT_EQ(recs.size(), std::size(cases));
  for (std::size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(cases[i].literal);
    EXPECT_EQ(recs[i].model, cases[i].want);
    EXPECT_EQ(recs[i].key, std::to_string(i));  // an integer id keys by its digits
  }
}

// The scanner looks at which columns the table has before it builds its query, so databases with
// different sets of columns can be read. It needs an id column and at least one token column;
// otherwise it reports what it found and returns no records.
TEST(DbScanners, HermesDiscoversItsColumns) {
  struct Case {
    const char* name;
    const char* schema;
    const char* row;
    // The expected report text, empty when the table is usable. It lists the id column and the
    // token columns that were found, so the reader can see which part is lacking.
    const char* reported;
    std::size_t records;
  };
  const Case cases[] = {
      {"only input and output", "id, input_tokens, output_tokens", "'a', 7, 3", "", 1},
      {"session_id wins over id", "id, session_id, output_tokens", "'x', 'sid', 3", "", 1},
      {"no token column", "id, model", "'a', 'm'", "    ⚠ Hermes sessions 缺列: id=id tokens=[]\n", 0},
      {"no id column", "name, input_tokens, cache_write_tokens", "'a', 1, 2",
       "    ⚠ Hermes sessions 缺列: id= tokens=['input_tokens', 'cache_write_tokens']\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home per case, because creating the sessions table twice in one database would fail.
    FixtureHome h;
    exec_sql(h.home() / ".hermes" / "state.db", std::string("CREATE TABLE sessions (") + c.schema +
                                                    "); INSERT INTO sessions VALUES (" + c.row + ");");
    ::testing::internal::CaptureStdout();
    const auto res = vp::scan_hermes();
    const auto& recs = res.records;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(report_text(res), c.reported);
    ASSERT_EQ(recs.size(), c.records);
  }
  FixtureHome h;
  exec_sql(
      h.home() / ".hermes" / "state.db",
      "CREATE TABLE sessions (id, input_tokens, output_tokens); INSERT INTO sessions VALUES ('a', 7, 3);");
  const auto recs = vp::scan_hermes().records;
  ASSERT_EQ(recs.size(), 1u);
  // Without model and start columns those fields read "unknown". The five counts are input, cache
  // write, cache read, output and thinking, so 7 and 3 land in the first and the fourth.
  EXPECT_EQ(record_json(recs[0]),
            record_json(vp::make_r("hermes", "unknown", "a", "unknown", {7, 0, 0, 3, 0}, {}, "a")));

  // Every profile's database counts beside the main one, its keys behind the profile's name; a
  // record gets its day, model and reasoning where the columns are there.
  exec_sql(h.home() / ".hermes" / "profiles" / "work" / "state.db",
           "CREATE TABLE sessions (id, model, started_at, input_tokens, output_tokens, reasoning_tokens);"
           "INSERT INTO sessions VALUES ('a', 'Hermes-4', 1740844800, 5, 9, 4);");
  const auto both = vp::scan_hermes().records;
  ASSERT_EQ(both.size(), 2u);
  // 1740844800 is 16:00 UTC on 1 March 2025, which is midnight of 2 March in UTC+8, so the record
  // falls on the later day. The model is put in lower case, and the profile's name goes into the
  // key but not the session; without it both databases would give the key "a".
  vp::R work = vp::make_r("hermes", "2025-03-02", "a", "hermes-4", {5, 0, 0, 9, 4}, {}, "work:a");
  // The time is set by hand, as the comparison below covers the whole record and not just the
  // fields in record_json.
  work.ts = 1740844800;
  // The main database comes first and the profiles after it.
  EXPECT_EQ(both[1], work);

  // The first home is still alive at this point, but its rows do not appear: the scan follows the
  // home made last.
  FixtureHome h2;
  exec_sql(h2.home() / ".hermes" / "state.db", "CREATE TABLE other (x);");
  ::testing::internal::CaptureStdout();
  const auto missing = vp::scan_hermes();
  EXPECT_TRUE(missing.records.empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(report_text(missing), "    ⚠ Hermes 查询失败: no such table: sessions\n");
  EXPECT_EQ(missing.error, "no such table: sessions");

  // A zero-byte file opens as an empty database: the same failure, on the console and as the error.
  FixtureHome h3;
  fs::create_directories(h3.home() / ".hermes");
  // Opening and closing the stream creates the file with no content.
  std::ofstream(h3.home() / ".hermes" / "state.db").close();
  const auto empty = vp::scan_hermes();
  EXPECT_TRUE(empty.records.empty());
  EXPECT_EQ(report_text(empty), "    ⚠ Hermes 查询失败: no such table: sessions\n");
  EXPECT_EQ(empty.error, "no such table: sessions");
  EXPECT_TRUE(tmp_is_empty(h3));
}

// Scanners that run several queries must not throw away what the first ones gave. The error joins
// the meta beside the facts gathered before it, and the records stay.
TEST(DbScanners, LaterQueryFailureKeepsEarlierRecordsAndMeta) {
  {
    SCOPED_TRACE("CC Switch without a price table");
    FixtureHome h;
    exec_sql(h.home() / ".cc-switch" / "cc-switch.db",
             "CREATE TABLE proxy_request_logs (request_id, data_source, model, input_tokens, output_tokens, "
             "cache_read_tokens, cache_creation_tokens, total_cost_usd);"
             "INSERT INTO proxy_request_logs VALUES (9, 'proxy', 'm', 10, 1, 0, 0, '0.5');");
    const auto got = vp::scan_ccswitch();
    ASSERT_EQ(got.records.size(), 1u);
    // The request id is an integer in the table and becomes its digits in the key.
    EXPECT_EQ(got.records[0].key, "9");
    // The cost is stored as the text '0.5' and is still read as a number here, unlike the token
    // counts, then printed with six decimals.
    EXPECT_EQ(got.records[0].note, "cost=$0.500000");
    // The members are listed in the order in which the scanner adds them, because the printed
    // texts are compared; the error comes last.
    const Json want = {{"来源分布", {{"proxy", 1}}},
                       {"db", (h.home() / ".cc-switch" / "cc-switch.db").string()},
                       {"error", "no such table: model_pricing"}};
    EXPECT_EQ(got.meta->dump(), want.dump());
  }
  {
    SCOPED_TRACE("ModexData without sessions");
    FixtureHome h;
    exec_sql(h.appdata() / "ModexData" / "data" / "aris.db",
             "CREATE TABLE chat_messages (session_id, created_at, tokens_in, tokens_out);"
             "INSERT INTO chat_messages VALUES ('s', '2024-01-15T23:30:00', 5, NULL);"
             "INSERT INTO chat_messages VALUES ('s', NULL, NULL, NULL);");
    const auto got = vp::scan_modex();
    ASSERT_EQ(got.records.size(), 1u);
    // 23:30 without a zone is read as UTC and is 07:30 of the next day in UTC+8, hence 16 January.
    // The key keeps the time as it was stored, and the NULL output counts as 0.
    EXPECT_EQ(record_json(got.records[0]),
              record_json(vp::make_r("modexdata", "2024-01-16", "s", "unknown", {5, 0, 0, 0, 0}, {},
                                     "s:2024-01-15T23:30:00")));
    // The count is 1 for two rows in the table: the row whose time and tokens are all NULL gives
    // no record and is not counted.
    const Json want = {{"db", (h.appdata() / "ModexData" / "data" / "aris.db").string()},
                       {"行数", 1},
                       {"error", "no such table: chat_sessions"}};
    EXPECT_EQ(got.meta->dump(), want.dump());
  }
  {
    SCOPED_TRACE("MiniMax without its table");
    FixtureHome h;
    exec_sql(h.home() / ".minimax" / "sqlite.db", "CREATE TABLE other (x);");
    const auto got = vp::scan_minimax();
    // The very first query fails here, so there is nothing to keep and the meta holds the error
    // alone.
    EXPECT_EQ(got.meta->dump(), Json({{"error", "no such table: token_usage"}}).dump());
  }
}

TEST(DbScanners, DamageHalfwayKeepsTheRowsReadBeforeIt) {
  // Enough rows to fill many pages, so that losing one page still leaves plenty to read in front
  // of it.
  constexpr int ROWS = 3000;
  // Rows go to the table's pages in order, so wiping the file's last page breaks only the tail.
  const auto damaged = [](const fs::path& db, const std::string& table_sql, const std::string& insert_sql) {
    // The page size has to be set before the first table is created, as it is fixed from then on.
    // The recursive query yields the numbers 1 to 3000 under the name c, and the INSERT text that
    // follows selects from it.
    exec_sql(db, "PRAGMA page_size=4096;" + table_sql +
                     "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                     std::to_string(ROWS) + ") " + insert_sql);
    const auto size = fs::file_size(db);
    // Opened for reading and writing, which keeps the existing content; an output stream alone
    // would empty the file. It closes when the lambda returns, before the scan.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    // The file is a whole number of 4096-byte pages, so this offset is exactly where its last page
    // starts.
    f.seekp(static_cast<std::streamoff>(size - 4096));
    f << std::string(4096, '\xff');
  };
  {
    SCOPED_TRACE("Hermes");
    FixtureHome h;
    damaged(h.home() / ".hermes" / "state.db", "CREATE TABLE sessions (id, input_tokens);",
            "INSERT INTO sessions SELECT 'id-' || i, i FROM c;");
    ::testing::internal::CaptureStdout();
    const auto res = vp::scan_hermes();
    const auto& recs = res.records;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(report_text(res), "    ⚠ Hermes 查询失败: database disk image is malformed\n");
    // Both bounds matter: above 0 shows that the rows before the damage were kept, and below 3000
    // shows that the damage was really met.
    EXPECT_GT(recs.size(), 0u);
    EXPECT_LT(recs.size(), static_cast<std::size_t>(ROWS));
    EXPECT_TRUE(fs::is_empty(h.tmp()));
  }
  {
    SCOPED_TRACE("Agnes");
    FixtureHome h;
    damaged(h.home() / ".agnes" / "ledger.db",
            "CREATE TABLE usage_ledger (session_id, created_timestamp, model, input_tokens, output_tokens, "
            "total_tokens, cache_read_tokens, cache_write_tokens);",
            "INSERT INTO usage_ledger SELECT 's', i, 'agnes-1', i, 0, 0, 0, 0 FROM c;");
    const auto got = vp::scan_agnes();
    EXPECT_GT(got.records.size(), 0u);
    EXPECT_LT(got.records.size(), static_cast<std::size_t>(ROWS));
    // Agnes has the same kind of failure in its meta, where Hermes gives a report line.
    EXPECT_EQ(got.meta->dump(), Json({{"error", "database disk image is malformed"}}).dump());
    EXPECT_TRUE(fs::is_empty(h.tmp()));
  }
}

TEST(DbScanners, OpenCodeLayoutsGiveEveryMessageItsDayAndModel) {
  // tests/fixtures/opencode_layouts: one session from 23:00 to 01:00 (UTC+8) that switches from
  // claude-sonnet-4 to gpt-5, in each of OpenCode's layouts. Worked out by hand from its messages:
  //   msg_a1  2025-03-01  claude-sonnet-4  inp 100 cw 200 cr 1000 out  50 think 10  $0.01
  //   msg_a2  2025-03-02  claude-sonnet-4  inp 200 cw   0 cr 1500 out  80 think  0  $0.02
  //   msg_a3  2025-03-02  gpt-5            inp 300 cw   0 cr    0 out 120 think 40  $0.03
  // The user message carries no usage. The newest database's session sums (one row on the first
  // day under the last model) must not count beside the messages.
  const fs::path dir = fs::path(VIREON_FIXTURES) / "opencode_layouts";
  // Reads one of the layouts' SQL scripts; several cases share v12.sql under different file names.
  const auto sql = [&](const char* name) { return vireon::core::read_file(dir / "db" / name).value_or(""); };
  struct Case {
    const char* name;
    // Puts the layout's files into the given home before the scan runs.
    std::function<void(const FixtureHome&)> lay;
    vp::ScanResult (*scan)();
    const char* agent;
  };
  const fs::path data = ".local/share";
  const auto copy_storage = [&](const FixtureHome& h) {
    // The recursive copy creates the target folder itself but not its parents.
    fs::create_directories(h.home() / data / "opencode");
    fs::copy(dir / "storage", h.home() / data / "opencode/storage", fs::copy_options::recursive);
  };
  const Case cases[] = {
      {"JSON storage up to 1.1", copy_storage, vp::scan_opencode, "opencode"},
      {"1.2 database",
       [&](const FixtureHome& h) { exec_sql(h.home() / data / "opencode/opencode.db", sql("v12.sql")); },
       vp::scan_opencode, "opencode"},
      {"newest database with session sums",
       [&](const FixtureHome& h) { exec_sql(h.home() / data / "opencode/opencode.db", sql("newest.sql")); },
       vp::scan_opencode, "opencode"},
      {"the stable channel's database",
       [&](const FixtureHome& h) {
         exec_sql(h.home() / data / "opencode/opencode-stable.db", sql("v12.sql"));
       },
       vp::scan_opencode, "opencode"},
      {"storage migrated into both databases: each message once",
       [&](const FixtureHome& h) {
         // The same three messages now lie in the JSON storage and in both databases. Counting
         // them per place would give nine records or more, while the expected list still has
         // three, so messages must be matched across the places.
         copy_storage(h);
         exec_sql(h.home() / data / "opencode/opencode.db", sql("newest.sql"));
         exec_sql(h.home() / data / "opencode/opencode-stable.db", sql("v12.sql"));
       },
       vp::scan_opencode, "opencode"},
      {"Kilo's database",
       [&](const FixtureHome& h) { exec_sql(h.home() / data / "kilo/kilo.db", sql("v12.sql")); },
       vp::scan_kilo, "kilo-code"},
  };
  using Day = std::tuple<std::string, std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                         std::int64_t>;
  // Listed in sorted order, since the records are sorted before the comparison: by date, then by
  // model, where "claude" comes before "gpt". The middle day has two rows because the session
  // changes its model during it.
  const std::vector<Day> want = {{"2025-03-01", "claude-sonnet-4", 100, 200, 1000, 50, 10},
                                 {"2025-03-02", "claude-sonnet-4", 200, 0, 1500, 80, 0},
                                 {"2025-03-02", "gpt-5", 300, 0, 0, 120, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureHome h;
    c.lay(h);
    const vp::ScanResult res = c.scan();
    EXPECT_FALSE(res.error.has_value()) << res.error.value_or("");
    std::vector<Day> got;
    double cost = 0;
    for (const vp::R& r : res.records) {
      got.emplace_back(r.date, r.model, r.inp, r.cw, r.cr, r.out, r.think);
      EXPECT_EQ(r.agent, c.agent);
      // Session and project belong to the session, not the message, and must reach each of its
      // records in all the layouts.
      EXPECT_EQ(r.session, "ses_mid");
      EXPECT_EQ(r.project, "/home/dev/app");
      EXPECT_GT(r.ts, 0);
      // Stops before the dereference below. A cost is expected on each record, as the tool stores
      // one with each of these messages.
      ASSERT_TRUE(r.tool_cost.has_value());
      cost += *r.tool_cost;
    }
    // The order in which messages are found depends on the layout, so sorting makes the six cases
    // comparable.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    // 0.01 + 0.02 + 0.03, with a small tolerance because these sums are not exact in binary. A
    // message counted twice would exceed it by at least 0.01.
    EXPECT_NEAR(cost, 0.06, 1e-9);
  }
}
