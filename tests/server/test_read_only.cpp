// The program never changes the tools' files. A fixture home holds session logs of every log
// source and two databases in WAL mode whose writer is still open (so their -wal and -shm files
// exist and hold rows not yet in the main file); every file's bytes, size, modification time and
// inode are taken before and after a full build and a rescan, and must not move. The same runs once
// more with the home and the roaming folder on a read-only bind mount, where the machine allows it.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "core/json.hpp"
#include "tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct FileState {
  std::uintmax_t size = 0;
  long long mtime_ns = 0;
  unsigned long long inode = 0;
  std::size_t hash = 0;
  bool operator==(const FileState& o) const {
    return std::tie(size, mtime_ns, inode, hash) == std::tie(o.size, o.mtime_ns, o.inode, o.hash);
  }
};

std::map<std::string, FileState> states_below(const std::vector<fs::path>& roots) {
  std::map<std::string, FileState> out;
  for (const auto& root : roots) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      struct stat st {};
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
      FileState s;
      s.size = static_cast<std::uintmax_t>(st.st_size);
      s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      s.inode = st.st_ino;
      if (S_ISREG(st.st_mode)) s.hash = std::hash<std::string>{}(vireon::testing::slurp(e.path()));
      out[e.path().string()] = s;
    }
  }
  return out;
}

// A database made from a fixture's SQL, switched to WAL mode, with one more row written through
// a connection that stays open (and never checkpoints), as a running tool would leave it.
sqlite3* open_wal_database(const fs::path& db, const std::string& sql, const std::string& more) {
  fs::create_directories(db.parent_path());
  sqlite3* conn = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  EXPECT_EQ(
      sqlite3_exec(conn, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
  EXPECT_EQ(sqlite3_exec(conn, more.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
  EXPECT_TRUE(fs::exists(db.string() + "-wal"));
  EXPECT_TRUE(fs::exists(db.string() + "-shm"));
  return conn;
}

bool idle(httplib::Client& c) {
  auto r = c.Get("/api/settings");
  if (!r || r->status != 200) return false;
  const auto s = vireon::core::Json::parse(r->body, nullptr, false);
  return s.is_object() && !s["busy"].get<bool>() && !s["queued"].get<bool>() && !s["built_at"].is_null();
}

// Starts the program (as given), waits for its first build, asks for a rescan and waits for that,
// and gives the summary.
std::string build_and_rescan(vireon::testing::Child& child) {
  const std::string address = child.first_line(60s);
  EXPECT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << child.err();
  if (address.rfind("http://127.0.0.1:", 0) != 0) return {};
  httplib::Client c("127.0.0.1", std::stoi(address.substr(17)));
  c.set_read_timeout(60);
  const auto end = std::chrono::steady_clock::now() + 120s;  // a hang guard
  auto wait_idle = [&] {
    while (!idle(c) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  };
  wait_idle();
  EXPECT_TRUE(c.Get("/api/reload"));
  std::this_thread::sleep_for(50ms);
  wait_idle();
  auto summary = c.Get("/api/summary");
  child.stop();
  return summary ? summary->body : std::string();
}

// The Hermes sessions counted in a summary (-1 when there is no summary).
int hermes_requests(const std::string& summary) {
  const auto j = vireon::core::Json::parse(summary, nullptr, false);
  if (!j.is_object() || !j.contains("agents")) return -1;
  for (const auto& a : j["agents"]) {
    if (a["name"] == "hermes") return a["requests"].get<int>();
  }
  return 0;
}

class ReadOnlyProof : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path fx = VIREON_FIXTURES;
    for (const char* source : {"claude", "codex", "workbuddy", "workbuddy_ai", "dsh"})
      fs::copy(fx / source / "home", box_.home(),
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::copy(fx / "mhagent" / "appdata", box_.appdata(), fs::copy_options::recursive);
    hermes_ = open_wal_database(box_.home() / ".hermes" / "state.db",
                                vireon::testing::slurp(fx / "hermes" / "state.sql"),
                                "INSERT INTO sessions VALUES ('h-wal', 'cli', 'hermes-4', 1700000200.0, "
                                "7, 7, NULL, NULL, NULL);");
    opencode_ = open_wal_database(box_.home() / ".local" / "share" / "opencode" / "opencode.db",
                                  vireon::testing::slurp(fx / "opencode" / "opencode.sql"), "SELECT 1;");
  }
  void TearDown() override {
    sqlite3_close(hermes_);
    sqlite3_close(opencode_);
  }
  std::vector<fs::path> roots() const { return {box_.home(), box_.appdata()}; }

  vireon::testing::Sandbox box_{"readonly"};
  sqlite3* hermes_ = nullptr;
  sqlite3* opencode_ = nullptr;
};

TEST_F(ReadOnlyProof, ABuildAndARescanLeaveEveryFileAsItWas) {
  const auto before = states_below(roots());
  vireon::testing::Child child(box_, "vireon", {}, "run");
  const std::string summary = build_and_rescan(child);
  EXPECT_NE(summary.find("claude-sonnet"), std::string::npos);
  EXPECT_EQ(hermes_requests(summary), 3) << "two rows in the main file, one only in the -wal file";
  EXPECT_EQ(states_below(roots()), before);
}

TEST_F(ReadOnlyProof, OnAReadOnlyBindMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root (or a user namespace) on this machine";
  const auto probe =
      vireon::testing::Child("unshare", {"-m", "--propagation", "private", "true"}, nullptr).wait();
  if (!probe || *probe != 0)
    GTEST_SKIP() << "this machine allows no private mount namespace (unshare -m failed)";
  const auto before = states_below(roots());
  const std::string h = box_.home().string();
  const std::string a = box_.appdata().string();
  const std::string exe = (vireon::testing::bin_dir() / "vireon").string();
  const std::string script = "mount --bind '" + h + "' '" + h + "' && mount -o remount,bind,ro '" + h +
                             "' && mount --bind '" + a + "' '" + a + "' && mount -o remount,bind,ro '" + a +
                             "' && exec '" + exe + "'";
  const std::vector<std::string> env = box_.environment();
  vireon::testing::Child child("unshare", {"-m", "--propagation", "private", "sh", "-c", script}, &env,
                               box_.root() / "ro.out", box_.root() / "ro.err");
  const std::string summary = build_and_rescan(child);
  EXPECT_EQ(hermes_requests(summary), 3) << vireon::testing::slurp(box_.root() / "ro.err");
  EXPECT_EQ(states_below(roots()), before);
}

}  // namespace
