/*
 * Extends the collection run to the Linux homes of WSL distributions. list_for_run reads the
 * distributions and stores the listing, jobs turns the running ones into ordinary jobs, and
 * run_with_homes runs these together with the local ones. The sources are reused as they are:
 * their places are resolved for a home inside a LinuxHomeScope, so lookups and scans must happen
 * while one is alive. The stored listing is shared under a mutex; places_with_homes reports on it
 * without listing again.
 */
#include "collect/run/wsl.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_set>

#include "collect/cache/cached_scan.hpp"
#include "collect/cache/scan_cache.hpp"
#include "collect/job/hand_sources.hpp"
#include "collect/registry/scan.hpp"
#include "collect/run/places.hpp"
#include "collect/run/sources.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace vireon::collect::wsl {

namespace {

// Governs list_for_run only; available() does not consult it.
std::atomic<bool> ENABLED{true};

std::mutex& listing_lock() {
  static std::mutex m;
  return m;
}
// Hold listing_lock() for as long as the returned reference is used.
std::vector<platform::WslDistribution>& listing() {
  static std::vector<platform::WslDistribution> l;
  return l;
}

// Every note and job of a distribution carries this mark, so the notes of homes no longer read
// can be told from all others.
constexpr std::string_view MARK = "（WSL: ";

// An unset or empty hook leaves the probe's defaults. The root hook replaces the share and the
// wsl.exe path together.
platform::WslProbe probe() {
  platform::WslProbe p;
  if (const auto root = core::test_hook("VIREON_TEST_WSL_ROOT"); root && !root->empty()) {
    p.share = core::u8path(*root);
    p.list_exe = p.share / "wsl.exe";
  }
  if (const auto key = core::test_hook("VIREON_TEST_WSL_KEY"); key && !key->empty()) p.registry_key = *key;
  return p;
}

// "dev" gives "（WSL: dev）". Starting with MARK is what lets list_for_run erase the notes that
// carry it.
std::string suffix(std::string_view distribution) {
  return std::string(MARK) + std::string(distribution) + "）";
}

// Whether every place of a source lies in the home's Windows roaming folder, where no Linux tool
// keeps anything (a Windows program's own folder).
bool only_roaming(const std::vector<Place>& places) {
  // Read inside the caller's scope, so it belongs to the same home as `places`. An empty list of
  // places yields false and keeps the source.
  const std::string roaming = core::path_text(APPDATA());
  return !places.empty() && std::all_of(places.begin(), places.end(), [&](const Place& p) {
    return core::path_text(p.path).starts_with(roaming);
  });
}

// The counted hand-written sources a Linux home can hold.
std::vector<const HandSource*> linux_sources(const fs::path& home) {
  // Must be alive before the places are asked for. The suffix can be empty because nothing is
  // scanned here.
  const LinuxHomeScope scope(home, {});
  std::vector<const HandSource*> out;
  for (const HandSource& s : HAND_SOURCES()) {
    if (s.list != SourceList::suspect && !only_roaming(s.places())) out.push_back(&s);
  }
  return out;
}

// The registry rows a generic scanner reads (as build_extra_sources chooses them).
bool generic_row(const registry::Source& row) {
  return !row.id.empty() && !registry::is_handled_id(row.id) && !registry::is_aggregator_id(row.id) &&
         !registry::is_no_usage_fmt(row.fmt);
}

// Keeps the records and report of a failed part too; only the first error stays, as the result
// holds just one.
void append(ScanResult& into, ScanResult&& part) {
  into.records.insert(into.records.end(), std::make_move_iterator(part.records.begin()),
                      std::make_move_iterator(part.records.end()));
  into.report.insert(into.report.end(), part.report.begin(), part.report.end());
  if (part.error && !into.error) into.error = std::move(part.error);
}

// A job that runs `one_home` in each home of a distribution under its scope. Each home is a cache
// entry of its own (the key with the home's folder name when the distribution has several).
Job home_job(std::string name, const platform::WslDistribution& d, Scanner one_home) {
  // Captured by value: run_with_homes passes a temporary listing, which is gone before the jobs
  // run.
  return {std::move(name), [homes = d.homes, note = suffix(d.name), one_home = std::move(one_home)] {
            ScanResult all;
            for (const fs::path& home : homes) {
              // Two homes "a" and "b" in "dev" give "（WSL: dev） a" and "（WSL: dev） b"; a single
              // home gets the mark alone. A second home therefore changes the first one's key as
              // well.
              const std::string key_suffix =
                  homes.size() == 1 ? note : note + " " + core::path_text(home.filename());
              const LinuxHomeScope scope(home, key_suffix);
              append(all, one_home());
            }
            return all;
          }};
}

}  // namespace

void set_enabled(bool on) noexcept {
  ENABLED.store(on);
}

bool enabled() noexcept {
  return ENABLED.load();
}

// Call this before a run's jobs start, since it erases every note with the mark, including any
// they have written. The distributions are read before the lock is taken, so last_listing does not
// wait for that.
std::vector<platform::WslDistribution> list_for_run() {
  std::vector<platform::WslDistribution> found;
  if (enabled() && platform::wsl_supported()) found = platform::wsl_distributions(probe());
  // Notes of a distribution read before (now stopped, removed or turned off) go with it.
  skip_notes::erase_containing(MARK);
  std::lock_guard lock(listing_lock());
  listing() = found;
  return found;
}

// A copy, so the caller can walk it while another run replaces the stored one. Empty until
// list_for_run has stored something.
std::vector<platform::WslDistribution> last_listing() {
  std::lock_guard lock(listing_lock());
  return listing();
}

bool available() {
  return platform::wsl_supported() && platform::wsl_installed(probe());
}

std::string job_name(std::string_view tool, std::string_view distribution) {
  return std::string(tool) + suffix(distribution);
}

std::string stopped_note(std::string_view distribution) {
  return "WSL 发行版 " + std::string(distribution) + " 未运行，已跳过";
}

std::vector<Job> jobs(const std::vector<platform::WslDistribution>& distributions, bool use_cache) {
  std::vector<Job> out;
  const bool cached = use_cache && scan_cache::available();
  for (const platform::WslDistribution& d : distributions) {
    if (!d.running || d.homes.empty()) continue;
    // The first home stands for all: the choice depends on where the places lie relative to a
    // home, not on what is in it.
    for (const HandSource* s : linux_sources(d.homes.front())) {
      Scanner scan = scanner_of(s->id);
      if (!scan) continue;
      // `s` points into HAND_SOURCES(), not into the temporary vector. Its places() is called only
      // when the job runs, inside home_job's scope, and so gives the paths of the home being
      // scanned.
      out.push_back(home_job(job_name(s->name, d.name), d, [s, scan, cached] {
        if (!cached) return scan();
        // Keyed by the tool's own name: the scope adds the distribution (and home).
        return cached_scan(
            s->name, [s] { return place_files(s->places()); }, scan);
      }));
    }
    for (const registry::Source& row : registry::SOURCES()) {
      if (!generic_row(row)) continue;
      // One home with data is enough: the job then covers all of them, and the remaining homes are
      // not checked.
      bool found = false;
      for (const fs::path& home : d.homes) {
        const LinuxHomeScope scope(home, {});
        found = found || registry::any_path_exists(row);
      }
      if (!found) continue;
      // Not wrapped in cached_scan, because generic scanners apply the cache themselves.
      out.push_back(home_job(job_name(row.cn.empty() ? row.id : row.cn, d.name), d,
                             registry::make_registry_scanner(row)));
    }
  }
  return out;
}

// Of the records of these two agents that share a key, the first stays, whichever home it came
// from. Records come in the order the jobs finished, so which copy stays can differ between runs.
// Other agents and empty keys pass through untouched.
void fold_across_homes(std::vector<R>& records) {
  static constexpr std::string_view FOLDED[] = {"claude-code", "codex"};
  std::unordered_set<std::string> seen;
  std::vector<R> out;
  out.reserve(records.size());
  for (R& r : records) {
    const bool folds =
        !r.key.empty() && std::find(std::begin(FOLDED), std::end(FOLDED), r.agent) != std::end(FOLDED);
    // insert runs only for records that fold, and its `second` is false for a repeat. The agent is
    // part of the entry, so the same key under "codex" and "claude-code" counts as two.
    if (folds && !seen.insert(r.agent + '\n' + r.key).second) continue;
    out.push_back(std::move(r));
  }
  records = std::move(out);
}

RunResult run_with_homes(int workers, bool use_cache, const ProgressFn& on_progress) {
  std::vector<Job> all = all_merged_sources(use_cache);
  std::vector<Job> homes = jobs(list_for_run(), use_cache);
  // Without home jobs the fold is skipped too, and repeats within the local records stay.
  if (homes.empty()) return run_jobs(all, workers, on_progress);
  all.insert(all.end(), std::make_move_iterator(homes.begin()), std::make_move_iterator(homes.end()));
  RunResult run = run_jobs(all, workers, on_progress);
  fold_across_homes(run.records);
  return run;
}

Json places_with_homes() {
  // Qualified because the overload in this namespace hides the one without arguments.
  Json out = collect::places_report();
  for (Json& item : places_report(last_listing())) out.push_back(std::move(item));
  return out;
}

// Starts from the local limits and keeps the latest reading per agent and window. A local "5h"
// seen at 100 gives way to one seen at 140 in a home, a tie keeps the reading already held, and a
// window not held yet is added.
std::vector<RateLimit> limits_with_homes(const std::vector<platform::WslDistribution>& distributions) {
  std::vector<RateLimit> best = codex_limits();
  for (const platform::WslDistribution& d : distributions) {
    if (!d.running) continue;
    for (const fs::path& home : d.homes) {
      const LinuxHomeScope scope(home, suffix(d.name));
      for (RateLimit& l : codex_limits()) {
        const auto same = std::find_if(best.begin(), best.end(), [&](const RateLimit& b) {
          return b.agent == l.agent && b.window == l.window;
        });
        if (same == best.end()) {
          best.push_back(std::move(l));
        } else if (l.seen_at > same->seen_at) {
          *same = std::move(l);
        }
      }
    }
  }
  // "5h" comes first, "weekly" second, the others after them by length; the stable sort leaves
  // equal ones in the order they were found.
  const auto rank = [](const RateLimit& l) { return l.window == "5h" ? 0 : l.window == "weekly" ? 1 : 2; };
  std::stable_sort(best.begin(), best.end(), [&](const RateLimit& a, const RateLimit& b) {
    return rank(a) != rank(b) ? rank(a) < rank(b) : a.window_minutes < b.window_minutes;
  });
  return best;
}

// A source is listed once any home has one of its places, even an unreadable one, and then with
// the places of all homes, missing ones included. A distribution without such a source gets one
// entry with no places and a note, so each distribution appears at least once.
Json places_report(const std::vector<platform::WslDistribution>& distributions) {
  Json out = Json::array();
  for (const platform::WslDistribution& d : distributions) {
    bool any = false;
    if (d.running && !d.homes.empty()) {
      for (const HandSource* s : linux_sources(d.homes.front())) {
        Json places = Json::array();
        bool found = false;
        for (const fs::path& home : d.homes) {
          const LinuxHomeScope scope(home, {});
          for (const PlaceLook& look : look_at(SourcePlaces{s->name, s->places()})) {
            found = found || look.found != PlaceLook::Found::missing;
            places.push_back(place_json(look));
          }
        }
        if (!found) continue;
        any = true;
        Json item = Json::object();
        item["name"] = job_name(s->name, d.name);
        item["places"] = std::move(places);
        item["wsl"] = d.name;
        out.push_back(std::move(item));
      }
    }
    if (any) continue;
    Json item = Json::object();
    item["name"] = "WSL: " + d.name;
    item["places"] = Json::array();
    item["wsl"] = d.name;
    item["note"] = d.running ? "WSL 发行版 " + d.name + " 中没有找到已知工具的数据" : stopped_note(d.name);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace vireon::collect::wsl
