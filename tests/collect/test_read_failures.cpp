// A file or database that is there but cannot be read this time (descriptors used up, a lock held
// past its wait) fails its source's scan: the error is shown, the source's last good numbers stand
// in for it, nothing of the failed scan is stored, and once the pressure ends the numbers equal a
// cold scan's again, also across a restart.
#include <sqlite3.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/cache/cached_scan.hpp"
#include "collect/cache/scan_cache.hpp"
#include "collect/job/read_failure.hpp"
#include "collect/registry/scan.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/paths.hpp"
#include "db_fixtures.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/special_files.hpp"

namespace vc = vireon::collect;
namespace rg = vireon::collect::registry;
namespace sc = vireon::collect::scan_cache;
namespace fs = std::filesystem;
using vireon::testing::FixtureHome;

namespace {

struct Home : FixtureHome {
  Home() { sc::testing::restart(); }
  ~Home() { sc::testing::restart(); }
  void write(const fs::path& rel, const std::string& text) const {
    fs::create_directories((home() / rel).parent_path());
    std::ofstream(home() / rel, std::ios::binary) << text;
  }
};

std::string shown(const std::vector<vc::R>& recs) {
  std::string out;
  for (const vc::R& r : recs) {
    out += r.agent + ' ' + r.key + ' ' + std::to_string(r.inp) + ' ' + std::to_string(r.out) + ';';
  }
  return out;
}

// The pressure a scan runs under.
struct Pressure {
  virtual ~Pressure() = default;
};

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
// Every descriptor of the process in use: the soft limit lowered, then filled with /dev/null.
struct NoDescriptors : Pressure {
  rlimit old{};
  std::vector<int> fds;
  NoDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
  }
  ~NoDescriptors() override {
    for (const int fd : fds) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
  }
};
#endif

// The tool holding an exclusive lock on its database for as long as the pressure lasts.
struct Locked : Pressure {
  sqlite3* holder = nullptr;
  explicit Locked(const fs::path& db) {
    sqlite3_open(vireon::core::path_text(db).c_str(), &holder);
    sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
  }
  ~Locked() override {
    sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
  }
};

std::string log_line(int i) {
  return R"({"request_id":"r)" + std::to_string(i) +
         R"(","session_id":"s","timestamp":1741060800,"model":"m","usage":{"input_tokens":)" +
         std::to_string(i) + R"(,"output_tokens":1}})" + "\n";
}

std::string claude_line(int i) {
  return R"({"type":"assistant","uuid":"u)" + std::to_string(i) +
         R"(","timestamp":"2025-03-02T10:00:00Z","sessionId":"s","message":{"id":"msg_)" + std::to_string(i) +
         R"(","model":"m","usage":{"input_tokens":)" + std::to_string(i) + R"(,"output_tokens":1}}})" + "\n";
}

rg::Source tool_row() {
  rg::Source s;
  s.id = "tool";
  s.cn = "工具";
  s.paths = {"{home}/.tool"};
  s.fmt = rg::FMT_JSONL_GEN;
  s.status = "candidate";
  return s;
}

struct Case {
  const char* name;
  // Writes the source's data with `n` records.
  std::function<void(const Home&, int n)> write;
  // The source's key in the store and its scanner, through the store or not.
  const char* key;
  std::function<vc::ScanResult(bool cached)> scan;
  // The pressure, made once the data is written.
  std::function<std::unique_ptr<Pressure>(const Home&)> press;
};

std::vector<Case> cases() {
  const auto generic = [](bool cached) {
    if (cached) return rg::make_registry_scanner(tool_row())();
    vc::skip_notes::erase("tool");
    return rg::scan_listing(tool_row(), rg::list_row(tool_row()));
  };
  [[maybe_unused]] const auto claude = [](bool cached) {
    return cached ? vc::cached_hand("Claude Code", vc::scan_claude)() : vc::scan_claude();
  };
  [[maybe_unused]] const auto hermes = [](bool cached) {
    return cached ? vc::cached_hand("Hermes", vc::scan_hermes)() : vc::scan_hermes();
  };
  [[maybe_unused]] const auto tool_log = [](const Home& h, int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += log_line(i);
    h.write(".tool/a.jsonl", text);
  };
  const auto tool_db = [](const Home& h, int n) {
    fs::create_directories(h.home() / ".tool");
    vireon::testing::exec_sql(h.home() / ".tool/u.db",
                              "CREATE TABLE IF NOT EXISTS u(input_tokens INTEGER, session_id TEXT);"
                              "INSERT INTO u VALUES (" +
                                  std::to_string(n) + ", 's" + std::to_string(n) + "');");
  };
  [[maybe_unused]] const auto claude_log = [](const Home& h, int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += claude_line(i);
    h.write(".claude/projects/p/s.jsonl", text);
  };
  [[maybe_unused]] const auto hermes_db = [](const Home& h, int n) {
    fs::create_directories(h.home() / ".hermes");
    vireon::testing::exec_sql(h.home() / ".hermes/state.db",
                              "CREATE TABLE IF NOT EXISTS sessions (id, input_tokens);"
                              "INSERT INTO sessions VALUES ('id-" +
                                  std::to_string(n) + "', " + std::to_string(n) + ");");
  };
  std::vector<Case> out;
  out.push_back({"generic database locked past the wait", tool_db, "tool", generic,
                 [](const Home& h) { return std::make_unique<Locked>(h.home() / ".tool/u.db"); }});
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
  // Not under the sanitizers: checking a virtual call, their runtime opens a file to list the
  // program's modules, and without a descriptor left it reports a false type error.
  const auto no_fds = [](const Home&) { return std::make_unique<NoDescriptors>(); };
  out.push_back({"generic log without descriptors", tool_log, "tool", generic, no_fds});
  out.push_back({"generic database without descriptors", tool_db, "tool", generic, no_fds});
  out.push_back({"Claude Code without descriptors", claude_log, "Claude Code", claude, no_fds});
  out.push_back({"Hermes without descriptors", hermes_db, "Hermes", hermes, no_fds});
#endif
  return out;
}

}  // namespace

TEST(ReadFailure, AFailedScanShowsItsErrorKeepsTheLastNumbersAndStoresNothing) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Home h;
    const auto cold = [&] {
      sc::set_enabled(false);
      const vc::ScanResult r = c.scan(false);
      sc::set_enabled(true);
      EXPECT_EQ(r.error, std::nullopt);
      return shown(r.records);
    };

    // The first scan ever fails: an error and no numbers, and nothing is stored.
    c.write(h, 1);
    vc::ScanResult got;
    {
      const auto pressure = c.press(h);
      got = c.scan(true);
    }
    EXPECT_NE(got.error, std::nullopt);
    EXPECT_TRUE(got.records.empty());
    EXPECT_EQ(sc::stats().sources + sc::stats().verdicts, 0U);

    // Once the pressure ends the source counts, and is stored.
    got = c.scan(true);
    EXPECT_EQ(got.error, std::nullopt);
    const std::string first = shown(got.records);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, cold());

    // The source changes, and its next scan fails: the error, and the last good numbers marked stale.
    c.write(h, 2);
    {
      const auto pressure = c.press(h);
      got = c.scan(true);
    }
    EXPECT_NE(got.error, std::nullopt);
    EXPECT_EQ(shown(got.records), first);
    EXPECT_EQ(vc::skip_notes::get(c.key), "本次扫描失败，沿用上次成功扫描的结果");

    // A restart after that build: the changed source is scanned again and equals a cold scan.
    ASSERT_TRUE(sc::save());
    sc::testing::restart();
    got = c.scan(true);
    EXPECT_EQ(got.error, std::nullopt);
    EXPECT_EQ(shown(got.records), cold());
    EXPECT_NE(shown(got.records), first);
    EXPECT_NE(vc::skip_notes::get(c.key), std::optional<std::string>("本次扫描失败，沿用上次成功扫描的结果"));
  }
}

TEST(ReadFailure, OpeningTellsNothingThereFromAFileThatCannotBeOpened) {
  Home h;
  h.write("a.jsonl", "{}\n");
  EXPECT_TRUE(vc::open_scan_file(h.home() / "a.jsonl"));
  EXPECT_FALSE(vc::open_scan_file(h.home() / "absent.jsonl"));
  EXPECT_FALSE(vc::open_scan_file(h.home() / "a.jsonl" / "below"));
  EXPECT_FALSE(vc::open_scan_file(h.home()));  // a folder
  const fs::path fifo = vireon::testing::make_special_file(h.home() / "pipe.jsonl");
  if (!fifo.empty()) {
    EXPECT_FALSE(vc::open_scan_file(fifo));
  }
  vc::check_folder_failure(h.home() / "absent");
  vc::check_folder_failure(h.home() / "a.jsonl");
#ifndef _WIN32
  fs::create_symlink("loop", h.home() / "loop");
  EXPECT_FALSE(vc::open_scan_file(h.home() / "loop"));
  vc::check_folder_failure(h.home() / "loop");
#endif
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
  const NoDescriptors none;
  EXPECT_THROW(vc::open_scan_file(h.home() / "a.jsonl"), vc::ReadFailure);
  EXPECT_THROW(vc::check_folder_failure(h.home()), vc::ReadFailure);
  EXPECT_FALSE(vc::open_scan_file(h.home() / "absent.jsonl"));
#endif
}
