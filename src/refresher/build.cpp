#include "refresher/build.hpp"

#include "core/clock.hpp"
#include "refresher/blocks.hpp"
#include "refresher/usage_views.hpp"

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
    // The first error whose agent equals the name wins; a source without a match keeps its entry
    // unchanged.
    for (const JobError& e : errors) {
      if (e.agent == name) {
        source["error"] = e.error;
        break;
      }
    }
  }
  return places;
}

// The exchange never fails the build: what went wrong becomes the folder's note.
DeviceSync sync_devices(const DeviceSyncFn& fn, const std::vector<R>& records, double now) {
  if (!fn) return {};
  try {
    return fn(records, now);
  } catch (const std::exception& e) {
    DeviceSync failed;
    failed.notes[""] = std::string("同步失败：") + e.what();
    return failed;
  }
}

// The zone of the build's days and hours; the default for a missing or unknown setting.
core::Zone display_zone(const BuildDeps& deps) {
  if (!deps.display_zone) return core::default_zone();
  try {
    if (auto zone = core::load_zone(deps.display_zone())) return *zone;
  } catch (...) {
  }
  return core::default_zone();
}

}  // namespace

Json build(const BuildDeps& deps, const PublishFn* publish) {
  const auto wall = deps.wall ? deps.wall : std::function<double()>(core::wall_seconds);
  const auto mono = deps.mono ? deps.mono : std::function<double()>(core::mono_seconds);
  NameMap name_map = registry_names(deps.registry_names);
  const NameMap* names = &name_map;
  const NameMap agent_map = registry_names(deps.agent_names);

  if (deps.reset_pricing) deps.reset_pricing();
  const core::Zone zone = display_zone(deps);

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
      in.zone = &zone;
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
  // After the history: the device file carries the records it keeps as well.
  DeviceSync devices = sync_devices(deps.sync_devices, run.records, wall());
  const DeviceTable device_table = merge_devices(run.records, devices);

  AggregateInput in;
  in.records = &run.records;
  in.errors = &run.errors;
  in.skip_notes = deps.skip_notes ? deps.skip_notes() : std::map<std::string, std::string>{};
  in.names = names;
  in.agent_names = &agent_map;
  in.cny_rate = deps.cny_rate;
  in.now = wall();
  add_device_notes(devices, in.skip_notes, name_map);
  if (devices.enabled) {
    in.device_of = &device_table.of;
    in.device_ids = &device_table.ids;
  }
  TimedUsage timed(in.now);
  in.timed = &timed;
  in.zone = &zone;
  UsageViews views(zone);
  in.views = &views;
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
  payload["limits"] = limits_json(limits, timed.now(), &zone);
  payload["blocks"] = blocks_json(timed, limits, &zone);
  payload["zone"] = views.zone_json(in.now);
  payload["hours"] = views.hours_json();
  payload["projects"] = views.projects_json();
  if (deps.sync_devices) payload["devices"] = devices_json(payload["matrix"], device_table);
  if (history_member) payload["history"] = std::move(*history_member);
  return payload;
}

}  // namespace vireon::refresher
