/*
 * Connects the dashboard build to the real collectors, pricing and history by filling a BuildDeps
 * with small forwarding functions. Most of the work happens only when the build calls them; the
 * device sync is obtained during wiring. A separate function starts reading the scan cache in the
 * background.
 */
#include "refresher/wiring.hpp"

#include <thread>

#include "collect/cache/scan_cache.hpp"
#include "collect/registry/scan.hpp"
#include "collect/run/places.hpp"
#include "collect/run/sources.hpp"
#include "collect/run/wsl.hpp"
#include "collect/scanners/scanners.hpp"
#include "pricing/pricing.hpp"

namespace vireon::refresher {

// The lambdas capture nothing. The worker count and the rate are copied in as plain values, so a
// later change elsewhere does not reach a BuildDeps already made.
BuildDeps collection_build_deps(int scan_workers, double cny_rate) {
  BuildDeps d;
  d.reset_pricing = [] {
    pricing::reload_if_changed();
    pricing::reset_stats();
  };
  // Uses the worker count passed to the call, not scan_workers. A null progress pointer becomes an
  // empty ProgressFn.
  d.run_all_sources = [](int workers, const ProgressFn* progress) {
    // On Windows also the tools inside the running WSL distributions (the setting wsl_sources).
    return collect::wsl::run_with_homes(workers, true, progress != nullptr ? *progress : ProgressFn{});
  };
  d.flush_cache = [] { return collect::flush_cache(); };
  d.skip_notes = [] { return collect::skip_notes::snapshot(); };
  d.price_facts = [] { return pricing::facts(); };
  d.places = [] { return collect::wsl::places_with_homes(); };
  d.pricing.has_price = [](const std::string& model) { return pricing::lookup(model).has_value(); };
  d.pricing.is_plan = [](const std::string& model) { return pricing::is_plan(model); };
  d.pricing.cost = [](const R& r) { return pricing::cost(r); };
  d.pricing.list_value = [](const R& r) { return pricing::list_value(r); };
  // The names are worked out on the first call and kept for the life of the process; each call
  // returns a copy.
  d.registry_names = [] {
    static const NameMap names = collect::registry::display_names();
    return names;
  };
  d.agent_names = [] {
    static const NameMap names = collect::registry::agent_display_names();
    return names;
  };
  d.rate_limits = [] {
    // The history's limits are appended after the collected ones without any merging, so both
    // lists can name the same limit.
    std::vector<collect::RateLimit> limits = collect::wsl::limits_with_homes(collect::wsl::last_listing());
    // Those a status line received (Claude Code's), kept in the history.
    if (history::enabled()) {
      for (collect::RateLimit& l : history::default_store().limits()) limits.push_back(std::move(l));
    }
    return limits;
  };
  d.sync_devices = settings_device_sync();
  d.history = [](const std::vector<R>& records, double now) { return history::fold_build(records, now); };
  d.workers = scan_workers;
  d.cny_rate = cny_rate;
  return d;
}

void start_loading_scan_cache() {
  std::thread([] {
    // An exception that leaves a thread's function ends the whole process, so everything is caught
    // here.
    try {
      collect::scan_cache::load();
    } catch (...) {
      // Out of memory while reading: the store starts empty on first use instead.
    }
  }).detach();
}

}  // namespace vireon::refresher
