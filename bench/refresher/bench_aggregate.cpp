// Aggregation of one million records into the summary payload, with a memoised fake price table
// and with the program's own pricing; prints figures only.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "bench/refresher/corpus.hpp"
#include "core/dates.hpp"
#include "refresher/aggregate.hpp"
#include "refresher/blocks.hpp"
#include "refresher/store.hpp"
#include "refresher/usage_views.hpp"
#include "refresher/wiring.hpp"

namespace {

using namespace vireon;

// Times the aggregation alone over synthetic records, for two record orders and three cell counts.
// Both price sources get the same record vector, so the gap between their two lines comes from
// pricing. Each line shows the fastest of five passes, which damps noise from the rest of the
// machine.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

refresher::Pricing fake_pricing() {
  auto prices = std::make_shared<std::map<std::string, double>>(
      std::map<std::string, double>{{"claude-sonnet-4-20250514", 3e-6},
                                    {"claude-opus-4-1-20250805", 1.5e-5},
                                    {"gpt-5", 1.25e-6},
                                    {"gpt-4o", 2.5e-6},
                                    {"deepseek-chat", 2.7e-7},
                                    {"qwen3-coder-plus", 1e-6},
                                    {"glm-4.6", 6e-7},
                                    {"kimi-k2", 6e-7}});
  refresher::Pricing p;
  p.has_price = [prices](const std::string& m) { return prices->count(m) != 0; };
  p.is_plan = [](const std::string& m) { return m.rfind("sn-", 0) == 0; };
  p.cost = [prices](const core::R& r) -> std::optional<double> {
    auto it = prices->find(r.model);
    if (it == prices->end()) return std::nullopt;
    return static_cast<double>(r.inp + r.cw + r.out) * it->second +
           static_cast<double>(r.cr) * it->second * 0.1;
  };
  return p;
}

// With `blocks`, the records' times are folded into hours as a full build does, and the blocks
// member is made from them; with `views` also the hours and projects members, in `zone` (null:
// UTC+8, the stored days).
void run(const char* label, const std::vector<core::R>& records, const refresher::Pricing& pricing,
         bool blocks = false, bool views = false, const core::Zone* zone = nullptr) {
  refresher::AggregateInput in;
  in.records = &records;
  in.skip_notes = {{"Claude Code", "已折叠重复"}};
  in.now = 1.75e9;
  double best = 1e9;
  std::size_t rows = 0, bytes = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    refresher::TimedUsage timed(in.now);
    if (blocks) in.timed = &timed;
    refresher::UsageViews usage(zone != nullptr ? *zone : core::default_zone());
    if (views) in.views = &usage;
    in.zone = zone;
    refresher::Json p = refresher::aggregate(in, pricing);
    if (blocks) p["blocks"] = refresher::blocks_json(timed, {}, zone);
    if (views) {
      p["hours"] = usage.hours_json();
      p["projects"] = usage.projects_json();
    }
    best = std::min(best, seconds_since(t0));
    rows = p["matrix"].size();
    if (i == 0) bytes = refresher::dump_json(p).size();
  }
  std::printf("  %-16s records=%zu rows=%zu json=%.1f MB  best of 5: %.3f s\n", label, records.size(), rows,
              static_cast<double>(bytes) / 1e6, best);
}

}  // namespace

int main() {
  for (bool clustered : {true, false}) {
    std::printf("-- %s\n",
                clustered ? "records in session runs, as scanners give them" : "records in random order");
    for (std::size_t cells : {2000u, 20000u, 100000u}) {
      auto records = bench::make_records(1000000, cells, clustered);
      run("fake prices", records, fake_pricing());
      // The same records spread over the 30 days before `now`, a few seconds apart.
      for (std::size_t i = 0; i < records.size(); ++i)
        records[i].ts = 1750000000 - 30 * 86400 + static_cast<std::int64_t>(i * 2);
      run("+ blocks", records, fake_pricing(), true);
      // Each session in one of 40 projects, its records at its day's working hours (UTC+8).
      std::vector<core::R> timed = records;
      for (std::size_t i = 0; i < timed.size(); ++i) {
        core::R& r = timed[i];
        const std::size_t h = std::hash<std::string>{}(r.session);
        r.project = "/home/dev/project-" + std::to_string(h % 40);
        const auto day = core::days_from_civil(std::stoi(r.date.substr(0, 4)),
                                               static_cast<unsigned>(std::stoi(r.date.substr(5, 2))),
                                               static_cast<unsigned>(std::stoi(r.date.substr(8, 2))));
        r.ts = day * 86400 + 1 * 3600 + static_cast<std::int64_t>((h + i * 7) % (10 * 3600));
      }
      run("+ hours, projects", timed, fake_pricing(), true, true);
      if (const auto berlin = core::load_zone("Europe/Berlin"))
        run("+ in Europe/Berlin", timed, fake_pricing(), true, true, &*berlin);
      run("program pricing", records, refresher::collection_build_deps(8, 7.1).pricing);
    }
  }
  return 0;
}
