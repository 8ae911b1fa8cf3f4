#pragma once
// The dashboard build: one collection run, priced and aggregated into the summary payload, with
// partial summaries published while the run goes on.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collect/run/sources.hpp"
#include "collect/scanners/scanners.hpp"
#include "history/history.hpp"
#include "refresher/aggregate.hpp"
#include "refresher/devices.hpp"

namespace vireon::refresher {

// The collection's own result types: a run's records and errors, its progress callback and the
// scan cache counters.
using collect::ProgressFn;
using collect::RunResult;
using CacheCounters = collect::CacheStatsCopy;

// Everything the build takes from the collection, the pricing and the registry. The real wiring
// is `collection_build_deps`; tests hand in fakes.
struct BuildDeps {
  std::function<void()> reset_pricing;
  // Runs every job; `progress` is null when no partial summaries are wanted.
  std::function<RunResult(int workers, const ProgressFn* progress)> run_all_sources;
  std::function<CacheCounters()> flush_cache;
  std::function<std::map<std::string, std::string>()> skip_notes;
  Pricing pricing;
  // What the page tells about the prices; may be missing.
  std::function<Json()> price_facts;
  // Where each hand-written source looked and what it found there (the payload's last member):
  // [{"name", "places": [...]}]; the build adds each failed source's error. May be missing.
  std::function<Json()> places;
  // Registry id -> display name (made once per process by the wiring); may be missing.
  std::function<NameMap()> registry_names;
  // Agent id -> the name the page shows for its records (the payload's `agent_names`); may be
  // missing.
  std::function<NameMap()> agent_names;
  // The account limits the tools last reported (the payload's `limits`, and the weekly windows of
  // `blocks`); read after the run. May be missing.
  std::function<std::vector<collect::RateLimit>()> rate_limits;
  // The exchange with the other machines of the sync folder, after the run (the payload's
  // `devices` and the matrix rows' `device`); may be missing.
  DeviceSyncFn sync_devices;
  // The display zone's setting (core/zone.hpp), asked once per build; may be missing (UTC+8). A
  // setting this machine no longer knows builds in UTC+8.
  std::function<std::string()> display_zone;
  // Folds the run's records into the history and gives back those it keeps for sources the run no
  // longer found (counted with the run's) and the payload's `history` member. May be missing.
  std::function<history::Folded(const std::vector<R>& records, double now)> history;
  std::function<double()> mono = nullptr;  // defaults to the steady clock
  std::function<double()> wall = nullptr;  // defaults to the system clock
  int workers = 8;
  double cny_rate = CNY_RATE;
};

// A summary payload handed to the refresher while the build runs.
using PublishFn = std::function<void(Json payload)>;

constexpr double PARTIAL_INTERVAL_SECONDS = 2.0;

// The full payload; throws when the run, the aggregation or the cache flush fails. With a publish
// function, partial summaries go out at most every 2 seconds, and always for the last job.
Json build(const BuildDeps& deps, const PublishFn* publish);

}  // namespace vireon::refresher
