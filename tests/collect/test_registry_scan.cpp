// The generic scanners: fixture homes of real-looking tool layouts, the walk and scan limits that
// refuse a whole source, folding and running totals, hostile databases, and resuming a grown log.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/cache/scan_cache.hpp"
#include "collect/registry/scan.hpp"
#include "collect/run/sources.hpp"
#include "core/paths.hpp"
#include "db_fixtures.hpp"
#include "fixture_dirs.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/special_files.hpp"

namespace vc = vireon::collect;
namespace rg = vireon::collect::registry;
namespace fs = std::filesystem;
using vc::Json;
using vireon::testing::FixtureHome;

namespace {

// A fixture home whose scan cache lives inside it and starts empty.
struct Home : FixtureHome {
  Home() { vc::scan_cache::testing::restart(); }
  ~Home() { vc::scan_cache::testing::restart(); }
};

// A made-up row reading one folder under HOME.
rg::Source tool(std::vector<std::string> paths = {"{home}/.tool"}, std::string id = "tool") {
  rg::Source s;
  s.id = std::move(id);
  s.cn = "工具";
  s.region = "INTL";
  s.form = "cli";
  s.paths = std::move(paths);
  s.fmt = rg::FMT_JSONL_GEN;
  s.status = "candidate";
  return s;
}

vc::ScanResult scan(const rg::Source& row) {
  vc::skip_notes::erase(row.id);
  return rg::scan_listing(row, rg::list_row(row));
}

std::string note_of(const vc::ScanResult& r) {
  return r.meta ? (*r.meta)["说明"].get<std::string>() : std::string();
}

Json records_json(const std::vector<vc::R>& recs) {
  Json out = Json::array();
  for (const vc::R& r : recs) {
    out.push_back(Json{{"agent", r.agent},
                       {"date", r.date},
                       {"session", r.session},
                       {"model", r.model},
                       {"inp", r.inp},
                       {"cw", r.cw},
                       {"cr", r.cr},
                       {"out", r.out},
                       {"think", r.think},
                       {"key", r.key},
                       {"ts", r.ts},
                       {"project", r.project},
                       {"tool_cost", r.tool_cost ? Json(*r.tool_cost) : Json()}});
  }
  return out;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void append(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

std::string usage_line(int i, const std::string& session = "s") {
  return R"({"request_id":"r)" + std::to_string(i) + R"(","session_id":")" + session +
         R"(","timestamp":1741060800,"model":"m","usage":{"input_tokens":)" + std::to_string(i) +
         R"(,"output_tokens":1}})" + "\n";
}

void many_files(const fs::path& dir, int n, const std::string& ext) {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) std::ofstream(dir / ("f" + std::to_string(i) + ext)) << "";
}

}  // namespace

// Each generic fixture home (tests/fixtures/<row id>/) gives its expected.json through the row's
// scanner; every *.sql file in it becomes the database named without ".sql".
TEST(RegistryFixtures, EveryGenericFixtureHomeGivesItsRecords) {
  const auto dirs = vireon::testing::fixture_dirs(vireon::testing::holds_generic);
  EXPECT_EQ(dirs,
            (std::vector<std::string>{"amp", "droid", "goose", "kimi", "kiro", "pi", "qoder", "qwen-cli"}));
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    Home h;
    const fs::path src = fs::path(VIREON_FIXTURES) / dir;
    for (const char* base : {"home", "appdata"}) {
      if (fs::exists(src / base)) fs::copy(src / base, h.root() / base, fs::copy_options::recursive);
    }
    for (const auto& e : fs::recursive_directory_iterator(h.root())) {
      if (e.path().extension() != ".sql") continue;
      vireon::testing::exec_sql(fs::path(e.path()).replace_extension(), read_text(e.path()));
      fs::remove(e.path());
    }
    const rg::Source* row = nullptr;
    for (const rg::Source& s : rg::SOURCES()) {
      if (s.id == dir) row = &s;
    }
    ASSERT_NE(row, nullptr);
    const vc::ScanResult res = rg::make_registry_scanner(*row)();
    const Json got{{"meta", res.meta ? *res.meta : Json()}, {"records", records_json(res.records)}};
    EXPECT_EQ(got.dump(1), Json::parse(read_text(src / "expected.json")).dump(1));
  }
}

TEST(RegistryListing, WalkLimitsRefuseTheWholeSource) {
  struct Case {
    const char* what;
    int files_a, files_b;
    const char* note;
  };
  const Case cases[] = {
      {"4999 files in one root", 4999, 0, rg::NOTE_GENERIC},
      {"5000 files in one root", 5000, 0, rg::NOTE_LISTING_LIMIT},
      {"3000 files in each of two roots", 3000, 3000, rg::NOTE_LOG_BUDGET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    many_files(h.home() / ".tool/a/deep", c.files_a, ".jsonl");
    if (c.files_b > 0) many_files(h.home() / ".other", c.files_b, ".json");
    const auto row = tool({"{home}/.tool", "{home}/.other", "{home}/.tool/a"});
    const vc::Listing l = rg::list_row(row);
    EXPECT_EQ(l.limited, c.files_a >= 5000);
    const vc::ScanResult res = scan(row);
    EXPECT_EQ(note_of(res), c.note);
    EXPECT_TRUE(res.records.empty());
    if (std::string(c.note) != rg::NOTE_GENERIC) {
      EXPECT_EQ(vc::skip_notes::get("tool"), c.note);
    }
    EXPECT_FALSE(rg::cap_get());  // the flag never outlives a scan
  }
}

TEST(RegistryListing, DatabaseLimitsAndOrder) {
  Home h;
  const fs::path dir = h.home() / ".tool";
  fs::create_directories(dir / "node_modules");
  auto sized = [](const fs::path& p, std::uintmax_t n) {
    std::ofstream(p) << "";
    fs::resize_file(p, n);  // sparse: no disk used
  };
  sized(dir / "small.db", 10);
  sized(dir / "big.SQLITE", 2147483648ULL);  // exactly the limit: accepted
  sized(dir / "mid.sqlite3", 100);
  sized(dir / "empty.db", 0);
  sized(dir / "node_modules/skipped.db", 10);
  if (vireon::testing::links_supported()) fs::create_symlink(dir, dir / "loop");  // never followed
  vc::Listing l = rg::list_row(tool());
  EXPECT_FALSE(l.limited);
  ASSERT_EQ(l.db.size(), 3U);
  EXPECT_EQ(fs::path(l.db[0]).filename(), "big.SQLITE");
  EXPECT_EQ(fs::path(l.db[1]).filename(), "mid.sqlite3");
  EXPECT_EQ(fs::path(l.db[2]).filename(), "small.db");

  sized(dir / "huge.db", 2147483649ULL);
  EXPECT_TRUE(rg::list_row(tool()).limited);
  fs::remove(dir / "huge.db");

  many_files(dir / "dbs", 496, ".db");  // zero bytes: never listed
  for (int i = 0; i < 497; ++i) sized(dir / "dbs" / ("d" + std::to_string(i) + ".db"), 1);
  EXPECT_EQ(rg::list_row(tool()).db.size(), 500U);  // 3 + 497
  EXPECT_FALSE(rg::list_row(tool()).limited);
  sized(dir / "dbs/one-more.db", 1);
  EXPECT_TRUE(rg::list_row(tool()).limited);
}

TEST(RegistryScan, DocumentAndTableSizeLimits) {
  Home h;
  const fs::path doc = h.home() / ".tool/chat.json";
  fs::create_directories(doc.parent_path());
  std::ofstream(doc) << "";
  fs::resize_file(doc, 67108864);  // exactly 64 MiB: read (and found to be no JSON)
  EXPECT_EQ(note_of(scan(tool())), rg::NOTE_GENERIC);
  fs::resize_file(doc, 67108865);
  EXPECT_EQ(note_of(scan(tool())), rg::NOTE_SCAN_LIMIT);
  fs::remove(doc);

  const fs::path db = h.home() / ".tool/t.db";
  vireon::testing::exec_sql(db,
                            "CREATE TABLE u(input_tokens INTEGER, output_tokens INTEGER);"
                            "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 999999)"
                            " INSERT INTO u SELECT 0, 0 FROM c;"  // rows that are read but hold no usage
                            "INSERT INTO u VALUES (4, 1);");
  const vc::ScanResult whole = scan(tool());
  EXPECT_EQ(note_of(whole), rg::NOTE_GENERIC);
  ASSERT_EQ(whole.records.size(), 1U);  // the millionth row is read
  EXPECT_EQ(whole.records[0].inp, 4);
  vireon::testing::exec_sql(db, "INSERT INTO u VALUES (1, 1);");
  const vc::ScanResult refused = scan(tool());
  EXPECT_EQ(note_of(refused), rg::NOTE_SCAN_LIMIT);
  EXPECT_TRUE(refused.records.empty());
}

TEST(RegistryScan, FoldingAndRunningTotals) {
  Home h;
  const fs::path log = h.home() / ".tool/a.jsonl";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << usage_line(5) << usage_line(5);
  // Running totals come from a file that does not also count its usage message by message.
  std::ofstream(h.home() / ".tool/c.jsonl")
      << R"({"session_id":"s","model":"m","usage":{"total_tokens":100}})"
         "\n"
      << R"({"session_id":"s","model":"m","usage":{"total_tokens":250},"timestamp":1741150000})"
         "\n"
      << R"({"session_id":"s","model":"m","usage":{"total_tokens":180}})"
         "\n";
  // A file naming no session is its own.
  std::ofstream(h.home() / ".tool/d.jsonl") << R"({"model":"m","usage":{"total_tokens":40}})"
                                               "\n";
  // The same usage in a second file of the source folds too, across files.
  fs::create_directories(h.home() / ".tool/z");  // a folder's own files come before its subfolders'
  std::ofstream(h.home() / ".tool/z/b.jsonl") << usage_line(5) << usage_line(6);
  const vc::ScanResult res = scan(tool());
  EXPECT_EQ(note_of(res), "已折叠 2 条重复 usage（request/response 双写）");
  EXPECT_EQ(vc::skip_notes::get("tool"), note_of(res));
  std::map<std::string, std::int64_t> by_key;
  for (const vc::R& r : res.records) by_key[r.key] = r.inp;
  EXPECT_EQ(by_key, (std::map<std::string, std::int64_t>{
                        {"a.jsonl:1", 5}, {"b.jsonl:2", 6}, {"cum:s:m", 250}, {"cum:d.jsonl:m", 40}}));
  for (const vc::R& r : res.records) {
    if (r.key == "cum:s:m") {
      EXPECT_EQ(r.date, "2025-03-05");  // the date comes with the largest total
    }
  }
}

TEST(RegistryScan, HostileFilesAreSkippedWithoutHarm) {
  Home h;
  const fs::path dir = h.home() / ".tool";
  fs::create_directories(dir / "sub");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::ofstream(dir / "a.jsonl") << "{\"x\":" << deep << "}\n" << usage_line(3) << "\xff\xfe{broken\n";
  std::ofstream(dir / "deep.json") << deep;
  std::ofstream(dir / "obj.json") << std::string(100000, '{');
  // Well-formed maps nested 100,000 deep, a usage at the bottom: too deep to parse, never a crash.
  std::string nest;
  for (int i = 0; i < 100000; ++i) nest += R"({"usage":)";
  nest += R"({"input_tokens":5})" + std::string(100000, '}');
  std::ofstream(dir / "nest.json") << nest;
  std::ofstream(dir / "nest.jsonl") << nest << "\n";
  if (vireon::testing::links_supported()) {
    fs::create_symlink(dir, dir / "sub/up");
    fs::create_symlink(dir / "missing", dir / "sub/dangling.jsonl");
  }
  const vc::ScanResult res = scan(tool());
  EXPECT_EQ(note_of(res), rg::NOTE_GENERIC);
  ASSERT_EQ(res.records.size(), 1U);
  EXPECT_EQ(res.records[0].key, "a.jsonl:1");  // the deep line does not parse, so it takes no index
}

TEST(RegistryScan, DatabasesAreReadSafelyOrSkipped) {
  Home h;
  const fs::path dir = h.home() / ".tool";
  // Names that are no plain identifiers are read as what they are, never as SQL.
  vireon::testing::exec_sql(
      dir / "hostile.db",
      R"(CREATE TABLE "a-b" (id TEXT, input_tokens INTEGER, output_tokens INTEGER);)"
      R"(INSERT INTO "a-b" VALUES ('row-id', 4, 1);)"
      R"(CREATE TABLE "x"";DROP TABLE keep;--" ("in[put]_tokens" INTEGER, input_tokens INTEGER);)"
      R"(INSERT INTO "x"";DROP TABLE keep;--" VALUES (1, 9);)"
      R"(CREATE TABLE keep (input_tokens INTEGER); INSERT INTO keep VALUES (2);)");
  std::ofstream(dir / "not-sqlite.db") << "this is a text file, not a database at all";
  std::ofstream(dir / "truncated.db") << read_text(dir / "hostile.db").substr(0, 700);
  const vc::ScanResult res = scan(tool());
  EXPECT_EQ(note_of(res), rg::NOTE_GENERIC);
  std::map<std::string, std::int64_t> got;
  for (const vc::R& r : res.records) got[r.key] = r.inp + r.out;
  EXPECT_EQ(got, (std::map<std::string, std::int64_t>{{"hostile.db:a-b:row-id", 5},
                                                      {"hostile.db:x\";DROP TABLE keep;--:", 9},
                                                      {"hostile.db:keep:", 2}}));
  // Nothing was written: the table survives and no journal appeared.
  EXPECT_FALSE(fs::exists(dir / "hostile.db-journal"));
  EXPECT_EQ(rg::read_only_uri("C:\\a#b/c?d%e.db"), "file:C:/a%23b/c%3fd%25e.db?mode=ro");
}

// A log grown in three steps gives, at every rebuild, what a whole parse of it gives, and the
// rebuild parses about the appended bytes only.
TEST(RegistryScan, AGrownLogResumesWhereTheLastParseStopped) {
  Home h;
  const fs::path log = h.home() / ".tool/s.jsonl";
  fs::create_directories(log.parent_path());
  const rg::Source row = tool();
  auto whole = [&] {
    vc::scan_cache::set_enabled(false);
    const vc::ScanResult r = scan(row);
    vc::scan_cache::set_enabled(true);
    return records_json(r.records);
  };
  std::string text;
  for (int i = 1; i <= 200; ++i) text += usage_line(i);
  text += R"({"session_id":"s","model":"m","usage":{"total_tokens":10}})"
          "\n";
  std::ofstream(log, std::ios::binary) << text;
  EXPECT_EQ(records_json(scan(row).records), whole());

  const std::string steps[] = {
      // a duplicate of an early record, a larger running total, and a line without its end yet
      usage_line(3) +
          R"({"session_id":"s","model":"m2","usage":{"total_tokens":30}})"
          "\n" +
          R"({"model":"m3"})",
      // the unfinished line completes; new records follow it and pick up its model
      "\n" + std::string(R"({"usage":{"input_tokens":9}})") + "\n" + usage_line(201),
      // a record without a model of its own takes the one of the lines before the resume point
      R"({"usage":{"input_tokens":11}})"
      "\n" +
          usage_line(202) +
          R"({"session_id":"s","model":"m","usage":{"total_tokens":400}})"
          "\n",
  };
  for (const std::string& more : steps) {
    SCOPED_TRACE(more);
    const std::uint64_t before = rg::parsed_bytes();
    append(log, more);
    const vc::ScanResult res = scan(row);
    const std::uint64_t parsed = rg::parsed_bytes() - before;
    EXPECT_EQ(records_json(res.records), whole());
    EXPECT_LT(parsed, more.size() + 200) << "the rebuild parsed the old part again";
  }
  const auto last = whole();
  EXPECT_NE(last.dump().find(R"("model":"m3")"), std::string::npos);

  // Rewritten in place with the same size: its first bytes changed, so it is parsed whole.
  std::string all = read_text(log);
  all.replace(all.find("\"r1\""), 4, "\"q1\"");
  std::ofstream(log, std::ios::binary | std::ios::trunc) << all;
  EXPECT_EQ(records_json(scan(row).records), whole());
  // Cut short: parsed whole as well.
  std::ofstream(log, std::ios::binary | std::ios::trunc) << usage_line(1);
  EXPECT_EQ(records_json(scan(row).records), whole());
}

TEST(RegistryScan, TheScanCacheAnswersUnchangedSourcesAndNeverALimitedOne) {
  Home h;
  const rg::Source row = tool();
  const auto scanner = rg::make_registry_scanner(row);
  fs::create_directories(h.home() / ".tool");
  std::ofstream(h.home() / ".tool/notes.json") << R"({"text":"no usage"})";
  const auto first = scanner();
  EXPECT_TRUE(first.records.empty());
  EXPECT_EQ(vc::skip_notes::get("tool"), "找到 1 个文件，未识别出用量格式");
  const auto again = scanner();
  EXPECT_EQ((*again.meta)["缓存"], "命中同指纹判定");

  std::ofstream(h.home() / ".tool/a.jsonl") << usage_line(4);
  EXPECT_EQ(scanner().records.size(), 1U);
  const auto hit = scanner();
  EXPECT_EQ(hit.records.size(), 1U);
  EXPECT_EQ((*hit.meta)["缓存"], "命中（文件未变化）");

  // A database over the size limit is left out of the listing, which is then the same as before;
  // the refusal stands all the same.
  std::ofstream(h.home() / ".tool/huge.db") << "";
  fs::resize_file(h.home() / ".tool/huge.db", 2147483649ULL);
  const auto limited = scanner();
  EXPECT_TRUE(limited.records.empty());
  EXPECT_EQ(vc::skip_notes::get("tool"), rg::NOTE_LISTING_LIMIT);
}

// Two rows listing the same folder read it each for its own id, also at once on two workers and
// from the same stored file entries.
TEST(RegistryScan, AFolderSharedByTwoRowsCountsForBoth) {
  Home h;
  fs::create_directories(h.home() / ".codeium/chat");
  std::ofstream(h.home() / ".codeium/chat/a.jsonl") << usage_line(8) << usage_line(9);
  const std::vector<vc::Job> jobs = rg::build_extra_sources(rg::SOURCES());
  ASSERT_EQ(jobs.size(), 2U);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) append(h.home() / ".codeium/chat/a.jsonl", usage_line(10));
    const vc::RunResult run = vc::run_jobs(jobs, 2);
    EXPECT_TRUE(run.errors.empty());
    std::map<std::string, std::int64_t> inp;
    for (const vc::R& r : run.records) inp[r.agent] += r.inp;
    const std::int64_t want = round == 2 ? 27 : 17;
    EXPECT_EQ(inp, (std::map<std::string, std::int64_t>{{"windsurf", want}, {"zhipu-codegeex", want}}));
  }
}

// A path that names a file is read directly when its name fits: CodeBuddy's models.json beside its
// projects folder, and a database named by its path whatever its size.
TEST(RegistryScan, APathThatIsAFileIsReadDirectly) {
  Home h;
  fs::create_directories(h.home() / ".codebuddy");
  std::ofstream(h.home() / ".codebuddy/models.json")
      << R"([{"model":"hunyuan-t1","usage":{"total_tokens":77}}])";
  std::ofstream(h.home() / ".codebuddy/other.json") << R"({"usage":{"input_tokens":1}})";  // not listed
  const rg::Source* row = nullptr;
  for (const rg::Source& s : rg::SOURCES()) {
    if (s.id == "codebuddy") row = &s;
  }
  ASSERT_NE(row, nullptr);
  const vc::ScanResult res = scan(*row);
  ASSERT_EQ(res.records.size(), 1U);
  EXPECT_EQ(res.records[0].key, "cum:models.json:hunyuan-t1");
  EXPECT_EQ(res.records[0].inp, 77);

  const fs::path db = h.home() / ".mimo.db";
  vireon::testing::exec_sql(db, "CREATE TABLE t(input_tokens INTEGER); INSERT INTO t VALUES (5);");
  rg::Source one = tool({"{home}/.mimo.db"});
  EXPECT_EQ(rg::list_row(one).db, (std::vector<std::string>{vireon::core::path_text(db)}));
  EXPECT_EQ(scan(one).records.size(), 1U);
}

namespace {

// A budget clock that moves on by `clock_step` seconds at every reading.
std::atomic<std::int64_t> clock_readings{0};
double clock_step = 0;
double stepping_clock() {
  return static_cast<double>(clock_readings++) * clock_step;
}

struct SteppingClock {
  explicit SteppingClock(double step) {
    clock_readings = 0;
    clock_step = step;
    rg::testing::set_clock(stepping_clock);
  }
  ~SteppingClock() { rg::testing::set_clock(nullptr); }
};

std::string usage_lines(int from, int n) {
  std::string out;
  for (int i = from; i < from + n; ++i) out += usage_line(i);
  return out;
}

}  // namespace

// The clock is read when each half starts, before every file of the log scan, and at every 4000th
// record of a file or row of a table; more than 120 seconds since its half started refuses the
// whole source.
TEST(RegistryScan, TimeBudgetsRefuseTheWholeSource) {
  struct Case {
    const char* what;
    double step;            // seconds per clock reading
    std::vector<int> logs;  // usage lines per log file
    int rows;               // usage rows of the database (0: none)
    const char* note;
    std::size_t records;
  };
  const Case cases[] = {
      {"second file at 120 s", 60, {2, 2}, 0, rg::NOTE_GENERIC, 4},
      {"second file past 120 s", 61, {2, 2}, 3, rg::NOTE_LOG_BUDGET, 0},
      {"record 4000 past 120 s", 61, {4000}, 0, rg::NOTE_LOG_BUDGET, 0},
      {"3999 records never read the clock", 61, {3999}, 0, rg::NOTE_GENERIC, 3999},
      {"row 4000 past 120 s", 121, {}, 4000, rg::NOTE_DB_BUDGET, 0},
      {"3999 rows never read the clock", 121, {}, 3999, rg::NOTE_GENERIC, 3999},
      {"each half has its own budget", 61, {1}, 4000, rg::NOTE_GENERIC, 4001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    const fs::path dir = h.home() / ".tool";
    fs::create_directories(dir);
    for (std::size_t i = 0; i < c.logs.size(); ++i) {
      std::ofstream(dir / ("l" + std::to_string(i) + ".jsonl"))
          << usage_lines(static_cast<int>(i) * 10000, c.logs[i]);
    }
    if (c.rows > 0) {
      vireon::testing::exec_sql(dir / "t.db",
                                "CREATE TABLE u(id TEXT, input_tokens INTEGER);"
                                "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
                                    std::to_string(c.rows) + ") INSERT INTO u SELECT 'r' || n, n FROM c;");
    }
    const vc::Listing listing = rg::list_row(tool());
    vc::skip_notes::erase("tool");
    vc::ScanResult res;
    {
      SteppingClock clock(c.step);
      res = rg::scan_listing(tool(), listing);
    }
    EXPECT_EQ(note_of(res), c.note);
    EXPECT_EQ(res.records.size(), c.records);
    if (std::string(c.note) != rg::NOTE_GENERIC) {
      EXPECT_EQ(vc::skip_notes::get("tool"), c.note);
    }
  }
}

namespace {
fs::path grown_while_parsed;
void grow_once(const std::string& path) {
  if (!grown_while_parsed.empty() && fs::path(path) == grown_while_parsed) {
    append(grown_while_parsed, usage_line(99));
    grown_while_parsed.clear();
  }
}
}  // namespace

// A log that changes while it is parsed counts what was read, but its entry is not stored: the next
// build parses it whole again.
TEST(RegistryScan, AFileChangedDuringItsParseIsNotStored) {
  Home h;
  const fs::path log = h.home() / ".tool/a.jsonl";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << usage_line(1);
  const std::string key = vc::real_path(log.string());
  rg::testing::set_after_parse(grow_once);
  grown_while_parsed = log;
  const vc::ScanResult first = scan(tool());
  rg::testing::set_after_parse(nullptr);
  EXPECT_EQ(first.records.size(), 1U);
  EXPECT_FALSE(vc::scan_cache::get_file(key).has_value());

  const std::uint64_t before = rg::parsed_bytes();
  const vc::ScanResult second = scan(tool());
  EXPECT_EQ(second.records.size(), 2U);
  EXPECT_EQ(rg::parsed_bytes() - before, fs::file_size(log));  // the whole file, not a resume
  const auto entry = vc::scan_cache::get_file(key);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->s, static_cast<std::int64_t>(fs::file_size(log)));
}

// Database files that are not what their name says are skipped with nothing written; the source's
// logs still count.
TEST(RegistryScan, BrokenDatabasesAreSkipped) {
  std::string real;  // a database of a few pages holding usage
  {
    Home h;
    const fs::path db = h.home() / "real.db";
    std::string sql = "CREATE TABLE u(id TEXT, input_tokens INTEGER, note TEXT);";
    for (int i = 0; i < 200; ++i) {
      sql += "INSERT INTO u VALUES ('r" + std::to_string(i) + "', 5, '" + std::string(100, 'x') + "');";
    }
    vireon::testing::exec_sql(db, sql);
    real = read_text(db);
  }
  ASSERT_GT(real.size(), 4096U * 4);
  std::string noise(real.size(), '\0');
  std::uint32_t x = 12345;
  for (char& ch : noise) {
    x = x * 1103515245U + 12345U;
    ch = static_cast<char>(x >> 24);
  }
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"encrypted: noise of a database's size", noise},
      {"a database header over garbage pages", real.substr(0, 100) + noise.substr(100)},
      {"the schema intact, the table pages garbage", real.substr(0, 4096 * 2) + noise.substr(4096 * 2)},
      {"truncated after its first pages", real.substr(0, 4096 * 3)},
      {"zero bytes", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    const fs::path dir = h.home() / ".tool";
    fs::create_directories(dir);
    std::ofstream(dir / "broken.db", std::ios::binary) << c.bytes;
    std::ofstream(dir / "a.jsonl") << usage_line(7);
    const auto mtime = fs::last_write_time(dir / "broken.db");
    const vc::ScanResult res = scan(tool());
    EXPECT_EQ(note_of(res), rg::NOTE_GENERIC);
    std::size_t from_log = 0;
    for (const vc::R& r : res.records) from_log += r.key == "a.jsonl:1" ? 1 : 0;
    EXPECT_EQ(from_log, 1U);
    EXPECT_EQ(read_text(dir / "broken.db"), c.bytes);
    EXPECT_EQ(fs::last_write_time(dir / "broken.db"), mtime);
    for (const char* extra : {"broken.db-journal", "broken.db-wal", "broken.db-shm"}) {
      EXPECT_FALSE(fs::exists(dir / extra)) << extra;
    }
  }
}

// Links that loop or lead back up a tool's folder are never followed: the walk ends, and a folder
// reached as two roots is read once.
TEST(RegistryListing, LinkLoopsAndFolderCyclesEnd) {
  VIREON_SKIP_WITHOUT_LINKS();
  Home h;
  const fs::path dir = h.home() / ".tool";
  fs::create_directories(dir / "d/e");
  std::ofstream(dir / "d/e/a.jsonl") << usage_line(1);
  fs::create_symlink(dir / "d", dir / "d/e/back");       // a folder cycle
  fs::create_symlink("self.jsonl", dir / "self.jsonl");  // a link to itself
  fs::create_symlink("p.jsonl", dir / "q.jsonl");        // two links naming each other
  fs::create_symlink("q.jsonl", dir / "p.jsonl");
  fs::create_symlink("self.db", dir / "self.db");
  fs::create_symlink(dir, h.home() / ".alias");                // the same folder under another root
  fs::create_symlink(h.home() / ".gone", h.home() / ".gone");  // a root that is a loop itself
  const rg::Source row = tool({"{home}/.gone", "{home}/.alias", "{home}/.tool", "{home}/.alias/d"});
  const vc::Listing l = rg::list_row(row);
  EXPECT_FALSE(l.limited);
  // The looping links are names like any other (they cannot be opened); the file below the cycle
  // is listed once.
  std::vector<std::string> names;
  for (const std::string& p : l.json) names.push_back(fs::path(p).filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.jsonl", "p.jsonl", "q.jsonl", "self.jsonl"}));
  EXPECT_TRUE(l.db.empty());
  const vc::ScanResult res = scan(row);
  EXPECT_EQ(note_of(res), rg::NOTE_GENERIC);
  EXPECT_EQ(res.records.size(), 1U);
}

// Names outside ASCII, in the template and below it, are found, listed as UTF-8 text and read
// (on Windows a narrow path there goes through the code page and names another file, or none).
TEST(RegistryScan, NonAsciiNamesAreListedAndRead) {
  Home h;
  const fs::path dir = h.home() / vireon::core::u8path("工具数据") / vireon::core::u8path("会话");
  fs::create_directories(dir);
  std::ofstream(dir / vireon::core::u8path("记录.jsonl")) << usage_line(4);
  vireon::testing::exec_sql(dir / vireon::core::u8path("统计.db"),
                            "CREATE TABLE t(input_tokens INTEGER); INSERT INTO t VALUES (6);");
  const rg::Source row = tool({"{home}/工具数据"});
  const vc::Listing l = rg::list_row(row);
  EXPECT_EQ(l.json,
            (std::vector<std::string>{vireon::core::path_text(dir / vireon::core::u8path("记录.jsonl"))}));
  EXPECT_EQ(l.db, (std::vector<std::string>{vireon::core::path_text(dir / vireon::core::u8path("统计.db"))}));
  std::map<std::string, std::int64_t> got;
  for (const vc::R& r : scan(row).records) got[r.key] = r.inp;
  EXPECT_EQ(got, (std::map<std::string, std::int64_t>{{"记录.jsonl:1", 4}, {"统计.db:t:", 6}}));
}

// What the generic scan once got wrong on real layouts: equal turns without ids folded as a
// request/response pair, a log counted per message and again by its running total, and an input
// estimated from a context ratio passed off as counted.
TEST(RegistryScan, EqualTurnsPerMessageCountsAndEstimatesAreReadAsMeant) {
  struct File {
    const char* path;
    const char* text;
  };
  struct Case {
    const char* what;
    const char* row;  // a registry row's id, or "" for a made-up row reading ~/.tool
    std::vector<File> files;
    std::int64_t records, total;
    const char* note;
  };
  const char* droid_turn =
      R"({"model":"claude-opus-4-1","providerLockTimestamp":"2025-03-05T02:00:00Z",)"
      R"("tokenUsage":{"inputTokens":100,"outputTokens":50,"cacheReadTokens":1000,"cacheCreationTokens":20}})";
  const Case cases[] = {
      {"three sessions with equal counts and no ids",
       "droid",
       {{".factory/sessions/p/a.settings.json", droid_turn},
        {".factory/sessions/p/b.settings.json", droid_turn},
        {".factory/sessions/p/c.settings.json", droid_turn}},
       3,
       3 * 1170,
       rg::NOTE_GENERIC},
      {"three turns in one log, equal counts, different moments",
       "",
       {{".tool/t.jsonl", R"({"ts":1741060800,"usage":{"input_tokens":7,"output_tokens":3}})"
                          "\n"
                          R"({"ts":1741060860,"usage":{"input_tokens":7,"output_tokens":3}})"
                          "\n"
                          R"({"ts":1741060920,"usage":{"input_tokens":7,"output_tokens":3}})"
                          "\n"
                          // the same usage written twice at the same moment is one
                          R"({"ts":1741060920,"usage":{"input_tokens":7,"output_tokens":3}})"
                          "\n"}},
       3,
       30,
       "已折叠 1 条重复 usage（request/response 双写）"},
      {"a log counting per message and by its running total",
       "",
       {{".tool/5f2c9a/context.jsonl",
         R"({"type":"request","message_id":"m-1","timestamp":1741060801,"session_id":"5f2c9a","model":"kimi-k2","usage":{"prompt_tokens":900,"completion_tokens":120,"prompt_tokens_details":{"cached_tokens":600}}})"
         "\n"
         R"({"type":"status","timestamp":1741060900,"token_usage":{"total_tokens":2600}})"
         "\n"}},
       1,
       1020,
       rg::NOTE_GENERIC},
      {"OpenClaw writes pi's session format under its agents' folders",
       "openclaw",
       {{".openclaw/agents/main/sessions/s1.jsonl",
         R"({"type":"session","id":"s1","timestamp":"2025-03-05T08:00:00Z","cwd":"/w"})"
         "\n"
         R"({"type":"message","id":"m1","timestamp":"2025-03-05T08:00:01Z","message":{"role":"assistant","model":"m","usage":{"input":10,"output":5,"cacheRead":100,"cacheWrite":1,"totalTokens":116,"cost":{"total":0.01}}}})"
         "\n"},
        {".openclaw/agents/main/sessions/sessions.json", R"({"s1":{"inputTokens":999,"outputTokens":999}})"}},
       1,
       116,
       rg::NOTE_GENERIC},
      {"a context ratio is an estimate, and says so",
       "qoder",
       {{".qoder-cli/ai-stats/a.jsonl",
         R"({"timestamp":"2025-03-04T02:00:00Z","sessionId":"q","model":"auto","usage":{"input_tokens":0,"output_tokens":0,"context_usage_ratio":0.0421}})"
         "\n"}},
       1,
       42100,
       "含估算：1 条用量只有上下文占比，按占比 × 1000000 计为输入"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    for (const File& f : c.files) {
      fs::create_directories((h.home() / f.path).parent_path());
      std::ofstream(h.home() / f.path, std::ios::binary) << f.text;
    }
    rg::Source row = tool();
    for (const rg::Source& s : rg::SOURCES()) {
      if (s.id == c.row) row = s;
    }
    const vc::ScanResult res = scan(row);
    EXPECT_EQ(static_cast<std::int64_t>(res.records.size()), c.records);
    std::int64_t total = 0;
    std::set<std::string> sessions;
    for (const vc::R& r : res.records) {
      total += r.total();
      sessions.insert(r.session);
    }
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(note_of(res), c.note);
    if (std::string(c.row) == "droid") {
      EXPECT_EQ(sessions.size(), 3U);
    }
  }
}

// A log whose lines name only themselves takes the session and project of its header line, also
// when a grown log is read on from where the last parse stopped.
TEST(RegistryScan, AHeaderLinesSessionAndProjectCarryAcrossAResume) {
  Home h;
  const fs::path log = h.home() / ".tool/--app--/s.jsonl";
  fs::create_directories(log.parent_path());
  auto msg = [](const std::string& id, int input) {
    return R"({"type":"message","id":")" + id +
           R"(","timestamp":"2025-03-05T08:00:09Z","message":{"role":"assistant","model":"m","usage":{"input":)" +
           std::to_string(input) +
           R"(,"output":1,"cacheRead":2,"cacheWrite":3,"totalTokens":9,"cost":{"total":0.5}}}})" + "\n";
  };
  std::ofstream(log, std::ios::binary)
      << R"({"type":"session","id":"sess-uuid","timestamp":"2025-03-05T08:00:00Z","cwd":"/home/dev/app"})"
         "\n"
      << msg("a1", 5);
  const vc::ScanResult first = scan(tool());
  append(log, msg("b2", 6));
  const vc::ScanResult grown = scan(tool());
  ASSERT_EQ(first.records.size(), 1U);
  ASSERT_EQ(grown.records.size(), 2U);
  for (const vc::R& r : grown.records) {
    EXPECT_EQ(r.session, "sess-uuid");
    EXPECT_EQ(r.project, "/home/dev/app");
    EXPECT_EQ(r.cr, 2);
    EXPECT_EQ(r.cw, 3);
    EXPECT_EQ(r.tool_cost, 0.5);
    EXPECT_EQ(r.ts, 1741161609);
  }
  EXPECT_EQ(grown.records[1].inp, 6);
}
