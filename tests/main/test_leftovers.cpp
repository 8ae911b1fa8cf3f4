// The program killed at random moments while it writes its settings, its last build and private
// database copies, then started once: nothing of the killed processes is left in its folders or the
// temporary folder, and the files it keeps are whole.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "tests/collect/db_fixtures.hpp"
#include "tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = vireon::core;
using namespace std::chrono_literals;

constexpr int KILLS = 24;

struct Owned {
  const char* prefix;
  const char* suffix;
};
constexpr Owned OWNED[] = {{"st-", ""},       {"snap-", ".tmp"}, {"sc-", ".tmp"},
                           {"boot-", ".tmp"}, {"tray-", ".tmp"}, {"v3_", ""}};

// Entries named like the program's temporary files whose owner is not `alive_pid`.
std::vector<std::string> leftovers(const std::vector<fs::path>& dirs, int alive_pid) {
  std::vector<std::string> out;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      for (const auto& o : OWNED) {
        const auto owner = core::temp_name_owner(name, o.prefix, o.suffix);
        if (owner && *owner != alive_pid) out.push_back(name);
      }
    }
  }
  return out;
}

int dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<int>(pid);
}

int port_of(const std::string& address) {
  const std::string prefix = "http://127.0.0.1:";
  if (address.rfind(prefix, 0) != 0) return -1;
  return std::stoi(address.substr(prefix.size()));
}

// Keeps the program busy writing: settings changes and rebuilds, until `stop`.
void hammer(int port, const std::atomic<bool>& stop) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(1);
  c.set_read_timeout(2);
  int minutes = 1;
  while (!stop.load()) {
    (void)c.Post("/api/settings", "{\"refresh_minutes\":" + std::to_string(minutes++ % 700 + 1) + "}",
                 "application/json");
    (void)c.Get("/api/reload");
  }
}

TEST(Leftovers, KilledAtRandomMomentsThenOneStartLeavesNothingBehind) {
  vireon::testing::Sandbox box("leftovers");
  vireon::testing::make_hermes_fixture(box.home(), box.appdata());
  const std::vector<fs::path> dirs{box.tmp(), box.data_dir()};

  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> delay_ms(0, 400);
  for (int i = 0; i < KILLS; ++i) {
    vireon::testing::Child child(box, "vireon", {}, "killed");
    std::atomic<bool> stop{false};
    std::thread writer;
    // Every fourth kill falls in the start itself; the others while requests keep it writing.
    if (i % 4 != 0) {
      const int port = port_of(child.first_line(60s));
      ASSERT_GT(port, 0) << child.err();
      writer = std::thread(hammer, port, std::cref(stop));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    child.kill();
    stop = true;
    if (writer.joinable()) writer.join();
  }
  // Leftovers the kills may or may not have hit, planted for certain: one of each kind.
  const std::string dead = std::to_string(dead_pid());
  box.write(box.data_dir() / ("st-" + dead + "-a1b2c3"), "{\"refresh_");
  box.write(box.data_dir() / ("snap-" + dead + "-a1b2c3.tmp"), "{\"fmt\":");
  box.write(box.data_dir() / ("sc-" + dead + "-a1b2c3.tmp"), "{\"fmt\":8,");
  box.write(box.data_dir() / ("boot-" + dead + "-a1b2c3.tmp"), "1");
  box.write(box.tmp() / ("v3_" + dead + "-a1b2c3") / "state.db", "SQLite format 3");
  // Older versions named theirs without an owner: those of two days ago go, a fresh one stays (an
  // older version may be writing it).
  const auto two_days_ago = fs::file_time_type::clock::now() - 48h;
  box.write(box.data_dir() / "st-a1B2c3", "{\"refresh_");
  fs::last_write_time(box.data_dir() / "st-a1B2c3", two_days_ago);
  box.write(box.tmp() / "v3_a1B2c3" / "state.db", "SQLite format 3");
  fs::last_write_time(box.tmp() / "v3_a1B2c3", two_days_ago);
  box.write(box.data_dir() / "snap-d4E5f6.tmp", "{\"fmt\":");
  const auto before = leftovers(dirs, -1);
  std::cout << "leftovers after " << KILLS << " kills (5 planted): " << before.size() << "\n";

  vireon::testing::Child last(box, "vireon", {}, "last");
  const int port = port_of(last.first_line(60s));
  ASSERT_GT(port, 0) << last.err();
  httplib::Client c("127.0.0.1", port);
  // Wait for the build the start runs, so that its own copies are gone too.
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto r = c.Get("/api/settings");
    if (r && r->status == 200) {
      const auto s = core::Json::parse(r->body, nullptr, false);
      if (s.is_object() && !s["busy"].get<bool>() && !s["queued"].get<bool>() && !s["built_at"].is_null())
        break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the build did not finish";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(leftovers(dirs, -1), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(box.data_dir() / "st-a1B2c3"));
  EXPECT_FALSE(fs::exists(box.tmp() / "v3_a1B2c3"));
  EXPECT_TRUE(fs::exists(box.data_dir() / "snap-d4E5f6.tmp"));
  for (const char* kept : {"settings.json", "last-build.json"}) {
    const fs::path p = box.data_dir() / kept;
    if (!fs::exists(p)) continue;
    EXPECT_FALSE(core::Json::parse(core::read_file(p).value_or(""), nullptr, false).is_discarded()) << kept;
  }
  const auto summary = c.Get("/api/summary");
  ASSERT_TRUE(summary);
  EXPECT_NE(summary->body.find("\"hermes\""), std::string::npos);
  last.stop();
}

}  // namespace
