/*
 * Runs the build against fake dependencies and checks both the payload it returns and the partial
 * payloads it publishes on the way. A harness supplies hooks that replay scripted jobs, log the
 * order of the main calls and move a fake monotonic clock, so timing is decided by the script and
 * not by the machine. Tests take that set of hooks, replace single ones to feed in devices, places
 * or limits or to throw, and then read the resulting JSON. Member order in the payload is checked
 * as well as content, by stepping back from its end.
 */
#include "refresher/build.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/refresher/fakes.hpp"

namespace vireon::refresher {
namespace {

using testing::FakePrices;
using testing::rec;

struct FakeJob {
  double finish_at;  // monotonic seconds when the job finishes
  std::string name;
  std::vector<R> records;
  // No value means the job succeeded; an empty string is still an error, one without text. The two
  // are kept apart because partial and final payloads treat the empty text differently.
  std::optional<std::string> error;
};

// The hooks from deps() capture this harness by pointer, so it must outlive each build that uses
// them. A changed copy of the hooks still writes to the same call log and clock.
struct Harness {
  // Model "m" costs 1e-6 per token, so an expected cost is the token count times 1e-6: 15 tokens
  // cost 15e-6.
  FakePrices prices{{{"m", 1e-6}}, {}};
  std::vector<FakeJob> jobs;
  double mono = 0;
  std::vector<std::string> calls;
  // Starts at a value no test passes, so a run that never happened cannot look like one with the
  // right worker count.
  int workers_seen = -1;
  bool progress_given = false;

  BuildDeps deps() {
    BuildDeps d;
    d.reset_pricing = [this] { calls.push_back("reset"); };
    d.run_all_sources = [this](int workers, const ProgressFn* progress) {
      calls.push_back("run");
      workers_seen = workers;
      progress_given = progress != nullptr;
      RunResult out;
      int done = 0;
      for (const FakeJob& j : jobs) {
        // The clock moves before progress is reported, so a build that reads it during the
        // callback sees this job's finish time.
        mono = j.finish_at;
        out.records.insert(out.records.end(), j.records.begin(), j.records.end());
        if (j.error) out.errors.push_back({j.name, *j.error});
        // The count passed on includes the job just finished, so the last report has done equal to
        // total. Jobs run one after another on the caller's thread, which makes the order of
        // reports fixed.
        if (progress) (*progress)(++done, static_cast<int>(jobs.size()), j.name, j.records, j.error);
      }
      return out;
    };
    d.flush_cache = [this] {
      calls.push_back("flush");
      // Three different numbers, so that a mix-up between the counters would show in cache_stats.
      return CacheCounters{3, 4, 5};
    };
    d.skip_notes = [] { return std::map<std::string, std::string>{{"Codex", "n"}}; };
    d.pricing = prices.pricing();
    d.mono = [this] { return mono; };
    // Tests that depend on the time of day, such as the one for limits and blocks, replace this
    // hook with a fixed moment.
    d.wall = [] { return 0.0; };
    d.workers = 3;
    return d;
  }
};

TEST(Build, FullPayloadWithCacheStatsAfterResetRunAndFlush) {
  Harness h;
  h.jobs = {{0, "A", {rec("a", "2025-01-01", "s", "m", 10)}, std::nullopt}, {0, "B", {}, "boom"}};
  const Json p = build(h.deps(), nullptr);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"reset", "run", "flush"}));
  EXPECT_EQ(h.workers_seen, 3);
  EXPECT_FALSE(h.progress_given);  // without a publish function no partial summary is computed
  EXPECT_EQ(p["cache_stats"], Json::parse(R"({"hit":3,"miss":4,"verdict":5})"));
  // Then the limits, the blocks, the display zone, the hours and the projects, the payload's last
  // members.
  EXPECT_EQ(std::prev(p.end(), 6).key(), "cache_stats");
  EXPECT_EQ(std::prev(p.end(), 5).key(), "limits");
  EXPECT_EQ(std::prev(p.end(), 4).key(), "blocks");
  EXPECT_EQ(std::prev(p.end(), 3).key(), "zone");
  EXPECT_EQ(std::prev(p.end(), 2).key(), "hours");
  // Compares values rather than keys: the last member must equal the projects member.
  EXPECT_EQ(p.back(), p["projects"]);
  EXPECT_FALSE(p.contains("partial"));
  EXPECT_FALSE(p.contains("progress"));
  EXPECT_EQ(p["kpi_all"]["tokens"], 10);
  EXPECT_EQ(p["scan_errors"].size(), 1u);
}

TEST(Build, OtherMachinesJoinWithTheirDeviceAndANoteForWhatWasSkipped) {
  Harness h;
  h.jobs = {
      {0, "A", {rec("a", "2025-01-01", "s", "m", 10), rec("a", "2025-01-01", "s", "m", 5)}, std::nullopt}};
  BuildDeps d = h.deps();
  std::size_t local_seen = 0;
  d.sync_devices = [&](const std::vector<R>& local, double) {
    local_seen = local.size();
    DeviceSync s;
    s.local_id = "aaaaaaaaaaaaaaaa";
    s.local_name = "laptop";
    s.local_written = "2025-01-01T10:00:00+08:00";
    s.enabled = true;
    // The same cell on another machine stays a row of its own.
    sync::Peer p;
    p.id = "bbbbbbbbbbbbbbbb";
    p.name = "desk";
    p.written_at = "2025-01-01T09:00:00+08:00";
    // The first record shares date, agent, session and model with the local ones and only the
    // device differs. The total is 10 + 5 local plus 100 + 1000 from here, 1115.
    p.records = {rec("a", "2025-01-01", "s", "m", 100), rec("b", "2025-01-02", "t", "m", 1000)};
    s.peers.push_back(std::move(p));
    s.notes["cccccccccccccccc.vireon"] = "设备文件损坏或不完整";
    return s;
  };
  const Json p = build(d, nullptr);
  EXPECT_EQ(local_seen, 2u);  // this machine's own records go to its file, never the others'
  EXPECT_EQ(p["kpi_all"]["tokens"], 1115);
  // The two local records merge into one row of 15 tokens; the peer's two records stay separate,
  // giving three rows.
  ASSERT_EQ(p["matrix"].size(), 3u);
  EXPECT_EQ(p["matrix"][0]["device"], "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(p["matrix"][0]["tokens"], 15);
  EXPECT_EQ(p["matrix"][1]["device"], "bbbbbbbbbbbbbbbb");
  EXPECT_EQ(p["matrix"][1]["tokens"], 100);
  EXPECT_EQ(std::prev(p["matrix"][0].end()).key(), "device");
  EXPECT_EQ(p.back(), p["devices"]);
  Json devices = p["devices"];
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_DOUBLE_EQ(devices[0]["cost"].get<double>(), 15e-6);
  EXPECT_DOUBLE_EQ(devices[1]["cost"].get<double>(), 1100e-6);
  // Costs were compared above with a floating-point tolerance; they are removed so that the
  // remaining members can be compared exactly.
  for (Json& device : devices) device.erase("cost");
  EXPECT_EQ(devices, Json::parse(R"([
    {"id":"aaaaaaaaaaaaaaaa","name":"laptop","local":true,"tokens":15,"requests":2,
     "last_written":"2025-01-01T10:00:00+08:00"},
    {"id":"bbbbbbbbbbbbbbbb","name":"desk","local":false,"tokens":1100,"requests":2,
     "last_written":"2025-01-01T09:00:00+08:00"}])"));
  EXPECT_EQ(p["source_notes"]["sync:cccccccccccccccc.vireon"], "设备文件损坏或不完整");
  // Looks through the whole coverage list, so the test does not depend on where the skipped file's
  // entry stands.
  bool named = false;
  for (const Json& c : p["coverage"]) named |= c["name"] == "同步文件夹中的 cccccccccccccccc.vireon";
  EXPECT_TRUE(named);

  // Without a sync folder: the rows name no device, and this machine alone is listed.
  d.sync_devices = [](const std::vector<R>&, double) {
    DeviceSync s;
    s.local_id = "aaaaaaaaaaaaaaaa";
    s.local_name = "laptop";
    return s;
  };
  const Json alone = build(d, nullptr);
  EXPECT_FALSE(alone["matrix"][0].contains("device"));
  ASSERT_EQ(alone["devices"].size(), 1u);
  EXPECT_EQ(alone["devices"][0]["tokens"], 15);
  // A failing exchange only costs the other machines, with a note.
  d.sync_devices = [](const std::vector<R>&, double) -> DeviceSync { throw std::runtime_error("disk gone"); };
  const Json failed = build(d, nullptr);
  EXPECT_EQ(failed["kpi_all"]["tokens"], 15);
  EXPECT_EQ(failed["source_notes"]["sync"], "同步失败：disk gone");
}

TEST(Build, PlacesCloseTheFullPayloadWithEachFailedSourcesError) {
  Harness h;
  // B finishes one second after A and fails; its error text must turn up again on B's entry in
  // places, matched by the name.
  h.jobs = {{0, "A", {rec("a", "2025-01-01", "s", "m", 10)}, std::nullopt}, {1, "B", {}, "disk I/O error"}};
  BuildDeps d = h.deps();
  // With this hook set, the payload has a pricing member directly before places.
  d.price_facts = [] { return Json::object(); };
  d.places = [] {
    return Json::parse(R"([{"name":"A","places":[{"path":"/h/a","found":"files","files":2}]},
                           {"name":"B","places":[{"path":"/h/b.db","found":"files","files":1}]},
                           {"name":"C","places":[{"path":"/h/c","found":"missing","files":0}]}])");
  };
  std::vector<Json> partials;
  const PublishFn publish = [&](Json p) { partials.push_back(std::move(p)); };
  const Json p = build(d, &publish);
  ASSERT_TRUE(p.contains("places"));
  EXPECT_EQ(std::prev(p.end(), 6).key(), "places");
  EXPECT_EQ(std::prev(p.end(), 7).key(), "pricing");
  EXPECT_FALSE(p["places"][0].contains("error"));
  EXPECT_EQ(p["places"][1]["error"], "disk I/O error");
  EXPECT_FALSE(p["places"][2].contains("error"));
  // Without this check the loop below would pass even if nothing had been published.
  ASSERT_FALSE(partials.empty());
  for (const Json& partial : partials) {
    for (const char* m : {"places", "limits", "blocks", "zone", "hours", "projects"})
      EXPECT_FALSE(partial.contains(m)) << m << ": full builds only";
  }

  d.places = []() -> Json { throw std::runtime_error("folder walk failed"); };
  const Json without = build(d, nullptr);
  EXPECT_EQ(without["places"], Json::array()) << "a failed look costs only the list";
  EXPECT_EQ(without["kpi_all"]["tokens"], 10);
}

TEST(Build, LimitsAndBlocksFromTheRecordsTimesAndTheToolsReports) {
  // Now 2025-03-03T12:00Z. Codex's two turns at 10:15 and 11:30 open a block at 10:00; a record of
  // unknown time counts in the totals, not in any block.
  constexpr double NOW = 1741003200;
  Harness h;
  R a = rec("codex", "2025-03-03", "s", "m", 1000);
  a.ts = 1740996900;
  R b = rec("codex", "2025-03-03", "s", "m", 3000);
  b.ts = 1741001400;
  h.jobs = {{0, "Codex", {a, b, rec("codex", "unknown", "s", "m", 5)}, std::nullopt}};
  BuildDeps d = h.deps();
  d.wall = [] { return NOW; };
  d.rate_limits = [] {
    // The first reset, 15:00Z, is three hours ahead of the build and shows as 23:00 in UTC+8. The
    // second, 11:06:40Z, is already past at 12:00Z.
    return std::vector<collect::RateLimit>{{"codex", "5h", 300, 40, 1741014000, 1741001400},
                                           {"codex", "weekly", 10080, 10, 1741000000, 1740990000}};
  };
  const Json p = build(d, nullptr);
  // 1000 + 3000 + 5: the record of unknown date is included here, while the block below holds only
  // 4000.
  EXPECT_EQ(p["kpi_all"]["tokens"], 4005);
  ASSERT_EQ(p["limits"].size(), 2u);
  EXPECT_EQ(p["limits"][0]["resets_at"], "2025-03-03T23:00:00+08:00");
  EXPECT_EQ(p["limits"][0]["expired"], false);
  EXPECT_EQ(p["limits"][1]["expired"], true);  // its reset lies before the build
  ASSERT_EQ(p["blocks"]["rows"].size(), 1u);
  EXPECT_EQ(p["blocks"]["rows"][0]["start"], "2025-03-03T18:00:00+08:00");
  EXPECT_EQ(p["blocks"]["rows"][0]["tokens"], 4000);
  EXPECT_NEAR(p["blocks"]["rows"][0]["cost"].get<double>(), 4000e-6, 1e-12);
  ASSERT_EQ(p["blocks"]["active"].size(), 1u);
  // The block has run two of its five hours: 4000 tokens are 2000 an hour, and 2000 times 5 gives
  // 10000.
  EXPECT_EQ(p["blocks"]["active"][0]["projected_tokens"], 10000);
  // The expired weekly reset gives no window: the week from Monday 00:00 in UTC+8.
  EXPECT_EQ(p["blocks"]["weekly"][0]["from_tool"], false);

  // A failed read of the limits leaves them out, never the build.
  d.rate_limits = []() -> std::vector<collect::RateLimit> { throw std::runtime_error("unreadable"); };
  const Json without = build(d, nullptr);
  EXPECT_EQ(without["limits"], Json::array());
  // Blocks come from the records' own times, so they survive the loss of the limits.
  EXPECT_EQ(without["blocks"]["rows"].size(), 1u);
}

TEST(Build, PartialsAtMostEveryTwoSecondsAndAlwaysForTheLastJob) {
  Harness h;
  h.jobs = {
      {10.0, "A", {rec("a", "d", "s", "m", 1)}, std::nullopt},  // first: published at once
      {11.0, "B", {rec("b", "d", "s", "m", 2)}, ""},            // too soon; empty error text
      {12.0, "C", {rec("c", "d", "s", "m", 4)}, "bad"},         // 2.0 s after A: published
      {12.5, "D", {rec("d", "d", "s", "m", 8)}, std::nullopt},  // last: published regardless
  };
  std::vector<Json> published;
  PublishFn publish = [&](Json p) { published.push_back(std::move(p)); };
  const Json full = build(h.deps(), &publish);

  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[0]["progress"], Json::parse(R"({"done":1,"total":4})"));
  EXPECT_EQ(published[0]["kpi_all"]["tokens"], 1);
  EXPECT_EQ(published[1]["progress"]["done"], 3);
  // 1 + 2 + 4: B's report published nothing, but its records are carried into the next partial.
  EXPECT_EQ(published[1]["kpi_all"]["tokens"], 7);
  EXPECT_EQ(published[2]["progress"]["done"], 4);
  EXPECT_EQ(published[2]["kpi_all"]["tokens"], 15);
  for (const Json& p : published) {
    EXPECT_EQ(p["partial"], true);
    EXPECT_FALSE(p.contains("cache_stats"));
  }
  // An empty error text is left out of the partial lists, not out of the final one.
  EXPECT_EQ(published[2]["scan_errors"], Json::parse(R"([{"agent":"C","error":"bad"}])"));
  // B's empty error and C's "bad" are both listed here, whereas the last partial named only C.
  EXPECT_EQ(full["scan_errors"].size(), 2u);
  EXPECT_FALSE(full.contains("partial"));
}

TEST(Build, FailureOfRunOrFlushFailsTheBuild) {
  Harness h;
  BuildDeps d = h.deps();
  d.run_all_sources = [](int, const ProgressFn*) -> RunResult { throw std::runtime_error("run broke"); };
  EXPECT_THROW(build(d, nullptr), std::runtime_error);
  // Takes fresh hooks so that the run works again and the exception can only come from the flush.
  d = h.deps();
  d.flush_cache = []() -> CacheCounters { throw std::runtime_error("flush broke"); };
  EXPECT_THROW(build(d, nullptr), std::runtime_error);
}

TEST(Build, RegistryFailureOnlyCostsTheNames) {
  Harness h;
  BuildDeps d = h.deps();
  d.registry_names = []() -> NameMap { throw std::runtime_error("no registry"); };
  const Json p = build(d, nullptr);
  // There are no jobs and no names from the registry, yet the build completes and coverage still
  // has a readable name to show.
  EXPECT_EQ(p["coverage"][0]["name"], "Codex");
}

}  // namespace
}  // namespace vireon::refresher
