#include "refresher/refresher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "tests/refresher/fakes.hpp"
#include "tests/support/fixture_home.hpp"

namespace vireon::refresher {
namespace {

using core::cst_iso;

namespace fs = std::filesystem;
using testing::eventually;

using testing::payload;
using testing::T0;

// A build function whose runs wait until the test lets them finish.
class FakeBuild {
 public:
  // The returned function keeps a pointer to this object, so the FakeBuild has to outlive every
  // Refresher that uses it. Fixture is declared before the Refresher in each test for that reason.
  Refresher::BuildFn fn() {
    return [this](const Refresher::PublishFn& publish) {
      std::unique_lock lk(mu_);
      // Runs are numbered from 1 and failed ones count too, so a success after one failure yields
      // payload(200).
      const int n = ++started_;
      cv_.notify_all();
      // Run n needs n calls of `finish` in total. Because this compares counts, a `finish` made
      // before the build starts is remembered and not lost.
      cv_.wait(lk, [&] { return finished_allowed_ >= n; });
      if (partial_) {
        lk.unlock();
        publish(*partial_);
        lk.lock();
      }
      // Longer than the 200 characters the Refresher keeps of an error, so that the cut is
      // visible.
      if (fail_) throw std::runtime_error(std::string(300, 'x'));
      return payload(n * 100);
    };
  }
  // Lets the next running build finish (after publishing `partial` when given).
  void finish(bool fail = false, std::optional<Json> partial = std::nullopt) {
    // The outcome and the count change under one lock, so a released run cannot see the new count
    // with the old outcome.
    std::lock_guard lk(mu_);
    fail_ = fail;
    partial_ = std::move(partial);
    ++finished_allowed_;
    cv_.notify_all();
  }
  int started() {
    std::lock_guard lk(mu_);
    return started_;
  }

 private:
  // Guards the members below, which the build thread and the test thread both use.
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int finished_allowed_ = 0;
  // A single slot that each `finish` overwrites. Releasing two runs ahead of time would give both
  // the second outcome, so wait for one run to end before setting up the next.
  bool fail_ = false;
  std::optional<Json> partial_;
};

// A publish-then-wait build: publishes a partial, then waits for `finish`.
struct Fixture {
  vireon::testing::FixtureHome home;
  fs::path dir = home.root() / "state";
  // Atomic because the Refresher's threads may read the time while a test moves it.
  std::atomic<double> now{T0};
  FakeBuild fake;

  // The folder must exist up front: a save into a missing path fails and does not create it.
  Fixture() { fs::create_directories(dir); }

  Refresher::Options options() {
    Refresher::Options o;
    o.wall = [this] { return now.load(); };
    // Ignores the requested seconds. A started loop therefore makes many passes in a short time,
    // yet still gives up the processor between them.
    o.wait = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    // Holds a copy of the path, so this function does not depend on the Fixture.
    o.dir = [d = dir] { return d; };
    return o;
  }
  void write_snapshot(double built_at, int tokens = 7) {
    // ASSERT leaves only this helper on failure; the calling test carries on.
    ASSERT_TRUE(save_snapshot(payload(tokens), cst_iso(built_at), [d = dir] { return d; }));
  }
  void write_settings(const char* text) { home.write(dir / "settings.json", text); }
  // Says only that no build is running, not that one has run. Start a build first, or check
  // `started()` as well.
  static bool idle(Refresher& r) { return !r.status()["busy"].get<bool>(); }
};

TEST(RefresherState, EmptyStartPlaceholderPartialThenReady) {
  Fixture f;
  Refresher r(f.fake.fn(), nullptr, f.options());

  Snapshot s = r.snapshot_queueing_first_build();
  EXPECT_EQ(*s.payload, Json::parse(R"({"building":true,"refresh_minutes":5})"));
  // Busy covers the queued first build; nothing runs until the `tick()` below.
  EXPECT_TRUE(s.busy);
  EXPECT_FALSE(s.built_at);
  Json st = r.status();
  EXPECT_EQ(st["has_data"], false);
  EXPECT_EQ(st["queued"], true);  // the placeholder asks for a build
  EXPECT_TRUE(st["built_at"].is_null());

  EXPECT_EQ(r.tick(), ACTIVE_WAIT_SECONDS);  // no build time: always due
  ASSERT_TRUE(eventually([&] { return f.fake.started() == 1; }));
  // Starting a build clears the queued flag.
  EXPECT_EQ(r.status()["queued"], false);

  Json partial = payload(1);
  partial["partial"] = true;
  // Accepted because no full payload exists yet. Once there is one, partials are dropped, as
  // RebuildDropsPartials shows.
  r.publish_partial(partial);
  s = r.snapshot_queueing_first_build();
  EXPECT_EQ((*s.payload)["partial"], true);
  EXPECT_TRUE(s.busy);

  // Moved between start and end of the build, to show that `built_at` is the time the build ended
  // (T0 + 10) and not when it began (T0).
  f.now = T0 + 10;
  f.fake.finish();
  ASSERT_TRUE(eventually([&] { return Fixture::idle(r); }));
  s = r.snapshot_queueing_first_build();
  EXPECT_EQ((*s.payload)["kpi_all"]["tokens"], 100);
  EXPECT_EQ(s.built_at, cst_iso(T0 + 10));
  EXPECT_FALSE(s.busy);
  st = r.status();
  EXPECT_EQ(st["has_data"], true);
  EXPECT_EQ(st["queued"], false);
  EXPECT_TRUE(st["error"].is_null());

  // last-build.json now holds the payload, and a new refresher starts from it.
  ASSERT_TRUE(eventually([&] { return fs::exists(f.dir / "last-build.json"); }));
  Refresher again(f.fake.fn(), nullptr, f.options());
  EXPECT_EQ((*again.snapshot_queueing_first_build().payload)["kpi_all"]["tokens"], 100);
  EXPECT_EQ(again.tick(), IDLE_WAIT_SECONDS);  // the interval has not passed since that build
}

TEST(RefresherState, TwoQuickReloadsGiveOneBuild) {
  Fixture f;
  Refresher r(f.fake.fn(), nullptr, f.options());
  // The build started here cannot end before `finish`, so the second call is certain to find it
  // running.
  const Json first = r.refresh(true);
  const Json second = r.refresh(true);
  EXPECT_EQ(first, Json::parse(R"({"ok":true,"started":true,"queued":false,"built_at":null})"));
  EXPECT_EQ(second, Json::parse(R"({"ok":true,"started":false,"queued":true,"built_at":null})"));
  EXPECT_EQ(r.status()["queued"], true);
  f.fake.finish();
  ASSERT_TRUE(eventually([&] { return Fixture::idle(r); }));
  EXPECT_EQ(f.fake.started(), 1);
  EXPECT_EQ(r.status()["queued"], false);  // the running build served the second reload
  // No build is left over from the second reload, and the last one is 0 s old.
  EXPECT_EQ(r.tick(), IDLE_WAIT_SECONDS);
  EXPECT_EQ(f.fake.started(), 1);
}

TEST(RefresherState, RebuildDropsPartialsAndAFailureKeepsOldDataAndRetriesOnTheInterval) {
  Fixture f;
  f.write_snapshot(T0 - 301);  // older than the 5-minute interval
  Refresher r(f.fake.fn(), nullptr, f.options());
  EXPECT_EQ(r.status()["has_data"], true);

  EXPECT_EQ(r.tick(), ACTIVE_WAIT_SECONDS);  // interval carried over the restart: due at once
  ASSERT_TRUE(eventually([&] { return f.fake.started() == 1; }));
  // A stored full payload is worth more than a partial of the rebuild, so readers keep seeing 7
  // until the rebuild succeeds.
  r.publish_partial(payload(999));
  Snapshot s = r.snapshot_queueing_first_build();
  EXPECT_EQ((*s.payload)["kpi_all"]["tokens"], 7);  // the partial is dropped
  EXPECT_TRUE(s.busy);

  f.fake.finish(/*fail=*/true);
  ASSERT_TRUE(eventually([&] { return Fixture::idle(r); }));
  s = r.snapshot_queueing_first_build();
  EXPECT_EQ((*s.payload)["kpi_all"]["tokens"], 7);
  ASSERT_TRUE(s.error);
  // Cut from 300 characters to 200.
  EXPECT_EQ(*s.error, std::string(200, 'x'));
  // Still the time of the data being served, not of the failed attempt.
  EXPECT_EQ(s.built_at, cst_iso(T0 - 301));

  // Last success is unchanged, so the next pass starts another build.
  EXPECT_EQ(r.tick(), ACTIVE_WAIT_SECONDS);
  ASSERT_TRUE(eventually([&] { return f.fake.started() == 2; }));
  f.fake.finish();
  ASSERT_TRUE(eventually([&] { return Fixture::idle(r); }));
  EXPECT_TRUE(r.status()["error"].is_null());
  // Run 1 failed but was counted, so the good build is run 2.
  EXPECT_EQ((*r.snapshot_queueing_first_build().payload)["kpi_all"]["tokens"], 200);
}

TEST(RefresherState, FailedReloadBeforeTheIntervalWaitsForTheInterval) {
  Fixture f;
  // With the default 5 minutes the next build is due at T0 - 60 + 300 = T0 + 240.
  f.write_snapshot(T0 - 60);
  Refresher r(f.fake.fn(), nullptr, f.options());
  EXPECT_EQ(r.tick(), IDLE_WAIT_SECONDS);
  r.refresh(true);
  f.fake.finish(/*fail=*/true);
  ASSERT_TRUE(eventually([&] { return Fixture::idle(r); }));
  // A failed reload neither moves the last success nor asks for a retry, so the data still counts
  // as 60 s old.
  EXPECT_EQ(r.tick(), IDLE_WAIT_SECONDS);
  f.now = T0 + 240;  // 300 s after the snapshot's build
  EXPECT_EQ(r.tick(), ACTIVE_WAIT_SECONDS);
  ASSERT_TRUE(eventually([&] { return f.fake.started() == 2; }));
  f.fake.finish();
  ASSERT_TRUE(eventually([&] { return Fixture::idle(r); }));
}

TEST(RefresherState, SettingsChangesQueueABuild) {
  Fixture f;
  f.write_snapshot(T0 - 60);
  f.write_settings(R"({"refresh_minutes": 10, "junk": 1})");
  Refresher r(f.fake.fn(), nullptr, f.options());
  EXPECT_EQ(r.status()["settings"], Json::parse(R"({"refresh_minutes":10,"auto_update_check":true})"));

  // An empty change sets the queued flag and rewrites the file.
  EXPECT_EQ(settings_json(r.change_settings(settings_change(Json::object()))),
            Json::parse(R"({"refresh_minutes":10,"auto_update_check":true})"));
  EXPECT_EQ(core::read_file(f.dir / "settings.json"),
            "{\n  \"refresh_minutes\": 10,\n  \"auto_update_check\": true\n}");
  EXPECT_EQ(r.status()["queued"], true);
  EXPECT_EQ(r.tick(), ACTIVE_WAIT_SECONDS);
  ASSERT_TRUE(eventually([&] { return f.fake.started() == 1; }));

  // A change during a build is absorbed by it.
  EXPECT_EQ(settings_json(
                r.change_settings(settings_change(Json::parse(R"({"refresh_minutes": "3", "other": 1})")))),
            Json::parse(R"({"refresh_minutes":3,"auto_update_check":true})"));
  f.fake.finish();
  ASSERT_TRUE(eventually([&] { return Fixture::idle(r); }));
  EXPECT_EQ(r.status()["queued"], false);
  EXPECT_EQ(r.tick(), IDLE_WAIT_SECONDS);
  EXPECT_EQ(f.fake.started(), 1);
}

TEST(RefresherState, FailedSettingsWriteKeepsTheNewValueInMemoryAndTheOldFile) {
  Fixture f;
  f.write_settings(R"({"refresh_minutes": 10})");
  Refresher::Options o = f.options();
  // Files load from the real folder; later writes go to a folder that cannot be written.
  auto calls = std::make_shared<int>(0);
  // The first two calls serve the constructor, one for each file it loads; later calls get the bad
  // path. The counter is shared so that copies of this function go on counting together.
  o.dir = [calls, good = f.dir, bad = f.dir / "missing" / "deeper"] { return (*calls)++ < 2 ? good : bad; };
  Refresher r(f.fake.fn(), nullptr, o);
  // The new value is returned and used even though it could not be stored.
  EXPECT_EQ(r.change_settings(settings_change(Json::parse(R"({"refresh_minutes": 30})"))).refresh_minutes,
            30);
  EXPECT_EQ(r.status()["settings"]["refresh_minutes"], 30);
  EXPECT_EQ(core::read_file(f.dir / "settings.json"), R"({"refresh_minutes": 10})");
  EXPECT_FALSE(fs::exists(f.dir / "missing"));
}

TEST(RefresherState, AutomaticRefreshOffKeepsTheSnapshotUntilAsked) {
  Fixture f;
  f.write_snapshot(T0 - 100000);
  f.write_settings(R"({"refresh_minutes": 0})");
  Refresher r(f.fake.fn(), nullptr, f.options());
  r.change_settings(settings_change(Json::object()));
  // An interval of 0 holds back both the age of the data and the flag queued by the settings
  // change.
  EXPECT_EQ(r.tick(), IDLE_WAIT_SECONDS);
  EXPECT_EQ(r.status()["queued"], true);  // stays visible until the next build
  EXPECT_EQ(f.fake.started(), 0);

  // Without a snapshot the first build still runs at once.
  fs::remove(f.dir / "last-build.json");
  // The stored interval is still 0, but with no payload to serve that does not hold back the first
  // build.
  Refresher fresh(f.fake.fn(), nullptr, f.options());
  EXPECT_EQ(fresh.tick(), ACTIVE_WAIT_SECONDS);
  ASSERT_TRUE(eventually([&] { return f.fake.started() == 1; }));
  f.fake.finish();
  ASSERT_TRUE(eventually([&] { return Fixture::idle(fresh); }));
}

TEST(RefresherState, SnapshotWithUnparsableTimeIsDueAtOnce) {
  Fixture f;
  f.home.write(f.dir / "last-build.json",
               R"({"fmt":1,"built_at":"yesterday","data":{"matrix":[],"agents":[],"range":{}}})");
  Refresher r(f.fake.fn(), nullptr, f.options());
  // The text is passed through as stored; only the due check tries to read it as a time.
  EXPECT_EQ(r.status()["built_at"], "yesterday");
  EXPECT_EQ(r.tick(), ACTIVE_WAIT_SECONDS);  // last success 0
  f.fake.finish();
  ASSERT_TRUE(eventually([&] { return Fixture::idle(r); }));
}

TEST(RefresherVersion, LoopChecksFirstCachesAndRepeatsEveryThirtyMinutes) {
  Fixture f;
  f.write_snapshot(T0);
  std::atomic<int> checks{0};
  std::atomic<bool> fail{false};
  Refresher::VersionFn probe = [&]() -> Json {
    ++checks;
    if (fail) throw std::runtime_error(std::string(130, 'e'));
    return Json::parse(R"({"version":"1.0.0","latest":"1.1.0","has_update":true})");
  };
  Refresher r(f.fake.fn(), probe, f.options());
  EXPECT_EQ(r.tick(), ACTIVE_WAIT_SECONDS);  // the version is due on the first pass, data is not
  ASSERT_TRUE(eventually([&] { return r.version_starting_check()["latest"] == "1.1.0"; }));
  EXPECT_EQ(checks, 1);  // one check, its answer cached
  EXPECT_EQ(r.tick(), IDLE_WAIT_SECONDS);
  EXPECT_EQ(f.fake.started(), 0);

  fail = true;
  f.now = T0 + 30 * 60;
  EXPECT_EQ(r.tick(), ACTIVE_WAIT_SECONDS);  // version check again, and data is due too
  const Json failed = Json::parse(fmt::format(R"({{"error":"{}"}})", std::string(120, 'e')));
  ASSERT_TRUE(eventually([&] { return r.version_starting_check() == failed; }));
  EXPECT_EQ(checks, 2);
  f.fake.finish();
  ASSERT_TRUE(eventually([&] { return f.fake.started() == 1 && Fixture::idle(r); }));
}

TEST(RefresherVersion, PlaceholderWhileTheFirstCheckRuns) {
  Fixture f;
  // These locals are captured by reference and declared outside the inner block, since the check
  // thread uses them until the Refresher is destroyed.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> checks{0};
  Refresher::VersionFn probe = [&]() -> Json {
    ++checks;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return Json::object();
  };
  {
    Refresher r(f.fake.fn(), probe, f.options());
    EXPECT_EQ(r.version_starting_check(),
              Json::parse(R"({"version":null,"latest":null,"has_update":false,"checking":true})"));
    // EXPECT and not ASSERT: leaving the block here would skip the release below, and the
    // Refresher's destructor would wait for the check forever.
    EXPECT_TRUE(eventually([&] { return checks == 1; }));  // started in the background
    // Declared after `r`, so it unlocks before `r` is destroyed. The check needs `mu` to wake up,
    // and the destructor waits for the check, so holding the lock any longer would hang.
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }  // the refresher waits for the check thread
  // Without a version function there is nothing to run, so the placeholder does not claim to be
  // checking.
  Refresher none(f.fake.fn(), nullptr, f.options());
  EXPECT_EQ(none.version_starting_check()["checking"], false);
}

// With the automatic check off nothing contacts the release host on its own: neither the loop nor
// opening the settings; only the user's own check does, and its answer replaces the old one.
TEST(RefresherVersion, OffChecksOnlyWhenAsked) {
  Fixture f;
  f.write_snapshot(T0);
  f.write_settings(R"({"refresh_minutes": 5, "auto_update_check": false})");
  std::atomic<int> checks{0};
  Refresher::VersionFn probe = [&]() -> Json {
    ++checks;
    return Json{
        {"version", "1.0.0"}, {"latest", "1.0." + std::to_string(checks.load())}, {"has_update", false}};
  };
  Refresher r(f.fake.fn(), probe, f.options());
  EXPECT_EQ(r.tick(), IDLE_WAIT_SECONDS);
  f.now = T0 + 24 * 3600;
  r.tick();
  EXPECT_EQ(r.version_starting_check(),
            Json::parse(
                R"({"version":null,"latest":null,"has_update":false,"checking":false,"auto_check":false})"));
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(r.version_check_now()["checking"], true);
  ASSERT_TRUE(eventually([&] { return r.version_starting_check()["latest"] == "1.0.1"; }));
  EXPECT_EQ(r.version_check_now()["checking"], true) << "a second check forgets the first answer";
  ASSERT_TRUE(eventually([&] { return r.version_starting_check()["latest"] == "1.0.2"; }));
  EXPECT_EQ(checks, 2);
  r.change_settings(settings_change(Json::parse(R"({"auto_update_check": true})")));
  EXPECT_TRUE(r.status()["settings"]["auto_update_check"]);
  f.fake.finish();  // the day-later pass started a build
  ASSERT_TRUE(eventually([&] { return Fixture::idle(r); }));
}

TEST(RefresherLoop, StartedLoopBuildsAndStopsWithTheRefresher) {
  Fixture f;
  f.fake.finish();  // the first build may finish at once
  {
    Refresher r(f.fake.fn(), nullptr, f.options());
    r.start();
    r.start();  // a second start changes nothing
    ASSERT_TRUE(eventually([&] { return r.status()["has_data"].get<bool>(); }));
    // The loop makes many passes, but the clock stands still at T0, so no second build falls due.
    EXPECT_EQ(f.fake.started(), 1);
  }
  // Needs no polling: the Refresher is gone by now and its save has ended.
  EXPECT_TRUE(fs::exists(f.dir / "last-build.json"));
}

TEST(RefresherLoop, DataListenersSeeTheSnapshotAtStartAndEveryGoodBuild) {
  Fixture f;
  f.write_snapshot(T0, 7);
  std::mutex mu;
  std::vector<int> seen;
  Refresher r(f.fake.fn(), nullptr, f.options());
  // A listener that fails is passed over; the one added after it still hears of every payload.
  r.on_data([](const PayloadPtr&) { throw std::runtime_error("listener failed"); });
  r.on_data([&](const PayloadPtr& p) {
    std::lock_guard lk(mu);
    seen.push_back((*p)["kpi_all"]["tokens"].get<int>());
  });
  r.start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() == 1;
  }));
  r.refresh(true);
  f.fake.finish(/*fail=*/true);
  ASSERT_TRUE(eventually([&] { return f.fake.started() == 1 && Fixture::idle(r); }));
  f.now = f.now + RELOAD_SPACING_SECONDS;  // a reload right after a build would wait for this
  r.refresh(true);
  f.fake.finish();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() == 2;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<int>{7, 200}));  // a failed build stores nothing
}

}  // namespace
}  // namespace vireon::refresher
