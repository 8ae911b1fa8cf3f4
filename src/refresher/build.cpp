#include "refresher/build.hpp"

#include "core/clock.hpp"
#include "refresher/blocks.hpp"

namespace vireon::refresher {

namespace {

NameMap registry_names(const std::function<NameMap()>& names) {
  if (!names) return {};
  try {
    return names();
  } catch (...) {
    return {};  // no registry: coverage and the page show ids
  }
}

// The places of each source, with the error of the source's job when it failed.
Json places_with_errors(Json places, const std::vector<JobError>& errors) {
  if (!places.is_array()) return Json::array();
  for (Json& source : places) {
    if (!source.is_object()) continue;
    const std::string name = source.value("name", std::string());
    for (const JobError& e : errors) {
      if (e.agent == name) {
        source["error"] = e.error;
        break;
      }
    }
  }
  return places;
}

}  // namespace

Json build(const BuildDeps& deps, const PublishFn* publish) {
  const auto wall = deps.wall ? deps.wall : std::function<double()>(core::wall_seconds);
  const auto mono = deps.mono ? deps.mono : std::function<double()>(core::mono_seconds);
  const NameMap name_map = registry_names(deps.registry_names);
  const NameMap* names = &name_map;
  const NameMap agent_map = registry_names(deps.agent_names);

  if (deps.reset_pricing) deps.reset_pricing();

  std::vector<R> seen;
  std::vector<JobError> seen_errors;
  std::optional<double> last_publish;

  ProgressFn on_progress = [&](int done, int total, const std::string& name, const std::vector<R>& records,
                               const std::optional<std::string>& error) {
    seen.insert(seen.end(), records.begin(), records.end());
    if (error && !error->empty()) seen_errors.push_back(JobError{name, *error});
    const double now = mono();
    if (done < total && last_publish && now - *last_publish < PARTIAL_INTERVAL_SECONDS) return;
    last_publish = now;
    // A failed partial publication never harms the build.
    try {
      AggregateInput in;
      in.records = &seen;
      in.errors = &seen_errors;
      in.skip_notes = deps.skip_notes ? deps.skip_notes() : std::map<std::string, std::string>{};
      in.names = names;
      in.agent_names = &agent_map;
      in.cny_rate = deps.cny_rate;
      in.now = wall();
      Json partial = aggregate(in, deps.pricing);
      partial["partial"] = true;
      Json progress = Json::object();
      progress["done"] = done;
      progress["total"] = total;
      partial["progress"] = std::move(progress);
      (*publish)(std::move(partial));
    } catch (...) {
    }
  };

  RunResult run = deps.run_all_sources(deps.workers, publish != nullptr && *publish ? &on_progress : nullptr);
  std::optional<Json> history_member;
  if (deps.history) {
    history::Folded kept = deps.history(run.records, wall());
    run.records.insert(run.records.begin(), std::make_move_iterator(kept.retained.begin()),
                       std::make_move_iterator(kept.retained.end()));
    history_member = std::move(kept.member);
  }

  AggregateInput in;
  in.records = &run.records;
  in.errors = &run.errors;
  in.skip_notes = deps.skip_notes ? deps.skip_notes() : std::map<std::string, std::string>{};
  in.names = names;
  in.agent_names = &agent_map;
  in.cny_rate = deps.cny_rate;
  in.now = wall();
  TimedUsage timed(in.now);
  in.timed = &timed;
  Json payload = aggregate(in, deps.pricing);

  const CacheCounters counters = deps.flush_cache ? deps.flush_cache() : CacheCounters{};
  Json stats = Json::object();
  stats["hit"] = counters.hit;
  stats["miss"] = counters.miss;
  stats["verdict"] = counters.verdict;
  payload["cache_stats"] = std::move(stats);
  if (deps.price_facts) payload["pricing"] = deps.price_facts();
  if (deps.places) {
    // Where the sources looked only explains an empty page: a failed look never fails the build.
    Json places = Json::array();
    try {
      places = places_with_errors(deps.places(), run.errors);
    } catch (...) {
    }
    payload["places"] = std::move(places);
  }
  // The limits only add to the page: a failed read leaves them out, never the build.
  std::vector<collect::RateLimit> limits;
  if (deps.rate_limits) {
    try {
      limits = deps.rate_limits();
    } catch (...) {
      limits.clear();
    }
  }
  payload["limits"] = limits_json(limits, timed.now());
  payload["blocks"] = blocks_json(timed, limits);
  if (history_member) payload["history"] = std::move(*history_member);
  return payload;
}

}  // namespace vireon::refresher
