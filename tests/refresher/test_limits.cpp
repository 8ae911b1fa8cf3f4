// What no request and no file can make the refresher do: run many version checks at once or hold a
// build back for one, build on every reload of a flood, leave settings.json behind the settings in
// force, trust a last build stamped in the future, or hang, flood or crash on a state file that is
// no plain JSON file.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "refresher/refresher.hpp"
#include "tests/refresher/fakes.hpp"
#include "tests/support/fixture_home.hpp"
#include "tests/support/special_files.hpp"

namespace vireon::refresher {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

using testing::payload;
using testing::T0;

struct Fixture {
  vireon::testing::FixtureHome home;
  fs::path dir = home.root() / "state";
  std::atomic<double> now{T0};
  std::atomic<int> builds{0};
  std::vector<double> build_times;  // the clock at the start of each build
  std::mutex mu;

  Fixture() { fs::create_directories(dir); }

  // A build that ends at once.
  Refresher::BuildFn build() {
    return [this](const Refresher::PublishFn&) {
      {
        std::lock_guard lk(mu);
        build_times.push_back(now.load());
      }
      return payload(++builds);
    };
  }
  Refresher::Options options() {
    Refresher::Options o;
    o.wall = [this] { return now.load(); };
    o.wait = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    o.dir = [d = dir] { return d; };
    return o;
  }
  void write_snapshot(double built_at) {
    ASSERT_TRUE(save_snapshot(payload(7), core::cst_iso(built_at), [d = dir] { return d; }));
  }
  static bool idle(Refresher& r) { return !r.status()["busy"].get<bool>(); }
};

TEST(RefresherLimits, OneVersionCheckAtATimeAndNoBuildWaitsForIt) {
  Fixture f;  // no snapshot: the first build is due at once, and so is the first version check
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false;
  std::atomic<int> checks{0};
  Refresher::VersionFn probe = [&]() -> Json {
    ++checks;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return answer; });  // a name server that does not answer
    return Json::parse(R"({"version":"1.0.0","latest":"1.0.0","has_update":false})");
  };
  {
    Refresher r(f.build(), probe, f.options());
    EXPECT_EQ(r.tick(), ACTIVE_WAIT_SECONDS);
    ASSERT_TRUE(eventually([&] { return r.status()["has_data"].get<bool>(); }));  // built beside the check
    for (int i = 0; i < 1000; ++i) {
      EXPECT_EQ(r.version_starting_check()["checking"], true);
      r.tick();
    }
    // The one check's thread may start only now on a loaded machine; a second one never does.
    EXPECT_TRUE(eventually([&] { return checks >= 1; }));
    EXPECT_EQ(checks, 1);
    {
      std::lock_guard lk(mu);
      answer = true;
    }
    cv.notify_all();
    ASSERT_TRUE(eventually([&] { return r.version_starting_check()["latest"] == "1.0.0"; }));
    EXPECT_EQ(checks, 1);
  }
}

TEST(RefresherLimits, AReloadFloodIsMergedIntoOneBuildPerSpan) {
  for (const int minutes : {0, 5}) {
    SCOPED_TRACE(minutes);
    Fixture f;
    f.home.write(f.dir / "settings.json", "{\"refresh_minutes\": " + std::to_string(minutes) + "}");
    f.write_snapshot(T0);
    Refresher r(f.build(), nullptr, f.options());
    // 1,200 reloads over 12 seconds, the loop passing between them.
    double last_reload = 0;
    for (int i = 0; i < 1200; ++i) {
      f.now = T0 + i * 0.01;
      const Json reply = r.refresh(true);
      last_reload = f.now;
      EXPECT_EQ(reply.size(), 4U);
      EXPECT_TRUE(reply["started"].get<bool>() != reply["queued"].get<bool>());
      r.tick();
      ASSERT_TRUE(eventually([&] { return Fixture::idle(r); }));
    }
    // The last reload is served once its span has passed, and nothing more runs after it.
    for (int i = 0; i < 20; ++i) {
      f.now = f.now + 1;
      r.tick();
      ASSERT_TRUE(eventually([&] { return Fixture::idle(r); }));
    }
    std::lock_guard lk(f.mu);
    ASSERT_FALSE(f.build_times.empty());
    EXPECT_GE(f.build_times.back(), last_reload);
    EXPECT_LE(f.builds, 1 + 12 / static_cast<int>(RELOAD_SPACING_SECONDS) + 1);
    for (std::size_t i = 1; i < f.build_times.size(); ++i)
      EXPECT_GE(f.build_times[i] - f.build_times[i - 1], RELOAD_SPACING_SECONDS - 1e-6);
  }
}

TEST(RefresherLimits, ConcurrentSettingsChangesLeaveTheFileWithTheSettingsInForce) {
  Fixture f;
  f.write_snapshot(T0);
  Refresher r(f.build(), nullptr, f.options());
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> writers;
    for (int i = 0; i < 16; ++i) {
      writers.emplace_back([&r, i, round] {
        SettingsChange change;
        change.refresh_minutes = 1 + (round * 16 + i) % 700;
        r.change_settings(change);
      });
    }
    for (auto& w : writers) w.join();
    const Json in_force = r.status()["settings"];
    EXPECT_EQ(core::read_file(f.dir / "settings.json"), dump_json(in_force, 2));
  }
}

TEST(RefresherLimits, ASnapshotStampedInTheFutureIsStale) {
  Fixture f;
  f.write_snapshot(T0 + 3600);  // the clock was set back by an hour after that build
  Refresher r(f.build(), nullptr, f.options());
  EXPECT_EQ(r.tick(), ACTIVE_WAIT_SECONDS);
  ASSERT_TRUE(eventually([&] { return f.builds == 1 && Fixture::idle(r); }));
  EXPECT_EQ(r.tick(), IDLE_WAIT_SECONDS);  // fresh now
}

TEST(RefresherLimits, StateFilesThatAreNoPlainJsonFileAreMovedAsideAndTheStartIsClean) {
  const std::string deep =
      "{\"fmt\":1,\"built_at\":\"x\",\"data\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> make;
  };
  std::vector<Case> cases = {
      {"deep last build", "last-build.json", [&](const fs::path& p) { std::ofstream(p) << deep; }},
      {"deep settings", "settings.json",
       [](const fs::path& p) { std::ofstream(p) << "{\"x\":" << std::string(100000, '[') << "}"; }},
      {"oversized settings", "settings.json",
       [](const fs::path& p) {
         std::ofstream(p) << "{\"refresh_minutes\":9" << std::string(100000, ' ') << "}";
       }},
      {"a folder", "settings.json", [](const fs::path& p) { fs::create_directories(p / "x"); }},
  };
#ifndef _WIN32
  for (const char* file : {"settings.json", "last-build.json"}) {
    cases.push_back({"a FIFO", file, [](const fs::path& p) { vireon::testing::make_special_file(p); }});
    cases.push_back(
        {"a link to /dev/zero", file, [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }});
  }
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as " + c.file);
    Fixture f;
    c.make(f.dir / c.file);
    Refresher r(f.build(), nullptr, f.options());
    EXPECT_EQ(r.status()["has_data"], false);
    EXPECT_EQ(r.status()["settings"]["refresh_minutes"], DEFAULT_REFRESH_MINUTES);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.dir / c.file, ec)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(f.dir / (std::string(c.file) + ".bad"), ec)));
    // The next write puts a good file in its place.
    r.change_settings(SettingsChange{});
    EXPECT_EQ(r.tick(), ACTIVE_WAIT_SECONDS);
    ASSERT_TRUE(eventually([&] { return r.status()["has_data"].get<bool>(); }));
  }
}

}  // namespace
}  // namespace vireon::refresher
