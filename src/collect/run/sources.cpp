#include "collect/run/sources.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "collect/cache/cached_scan.hpp"
#include "collect/cache/scan_cache.hpp"
#include "collect/job/scratch.hpp"
#include "collect/registry/scan.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace vireon::collect {

Scanner scanner_of(std::string_view id) {
  // The scanner of each row of HAND_SOURCES, by its agent id.
  static const std::map<std::string_view, Scanner> bound = {
      {"claude-code", scan_claude},
      {"codex", scan_codex},
      {"zcode", scan_zcode},
      {"opencode", scan_opencode},
      {"hermes", scan_hermes},
      {"agnes", scan_agnes},
      {"openclaw-autoclaw", scan_openclaw_autoclaw},
      {"mhagent", scan_mha_agent},
      {"dsh", scan_dsh},
      {"workbuddy", scan_workbuddy},
      {"workbuddy-ai", scan_workbuddy_ai},
      {"kilo-code", scan_kilo},
      {"gemini-cli", scan_gemini},
      {"cline", scan_cline},
      {"minimax", scan_minimax},
      {"modexdata", scan_modex},
      {"cc-switch(proxy)", scan_ccswitch},
  };
  const auto it = bound.find(id);
  return it == bound.end() ? Scanner{} : it->second;
}

namespace {

std::vector<Job> jobs_of(SourceList list) {
  std::vector<Job> jobs;
  for (const HandSource& s : HAND_SOURCES()) {
    if (s.list == list) jobs.push_back({s.name, scanner_of(s.id)});
  }
  return jobs;
}

}  // namespace

const std::vector<Job>& ORIGINAL_SOURCES() {
  static const std::vector<Job> jobs = jobs_of(SourceList::original);
  return jobs;
}

const std::vector<Job>& NEW_SOURCES() {
  static const std::vector<Job> jobs = jobs_of(SourceList::added);
  return jobs;
}

const std::vector<Job>& SUSPECT_SOURCES() {
  static const std::vector<Job> jobs = jobs_of(SourceList::suspect);
  return jobs;
}

const std::vector<Job>& EXTRA_SOURCES() {
  static const std::vector<Job> jobs = registry::build_extra_sources(registry::SOURCES());
  return jobs;
}

std::vector<Job> all_merged_sources(bool use_cache) {
  std::vector<Job> jobs = ORIGINAL_SOURCES();
  jobs.insert(jobs.end(), NEW_SOURCES().begin(), NEW_SOURCES().end());
  // Behind the source-level cache where their roots are known; the others stay as they are.
  if (use_cache && scan_cache::available()) {
    for (Job& job : jobs) job.scan = cached_hand(job.name, std::move(job.scan));
  }
  // Generic scanners apply the cache themselves.
  jobs.insert(jobs.end(), EXTRA_SOURCES().begin(), EXTRA_SOURCES().end());
  return jobs;
}

std::string error_text(std::string_view message) {
  return core::cut_chars(core::utf8_valid(message) ? std::string(message) : core::utf8_repair(message),
                         MAX_ERROR_CHARS);
}

namespace {

// Records of the last run, the first guess of the next run's size.
std::atomic<std::size_t> LAST_RUN_RECORDS{0};

struct Finished {
  std::size_t job;
  std::vector<R> records;
  std::optional<std::string> error;
};

// The one catch-all of a job: whatever the scanner throws becomes its error text.
Finished run_one(std::size_t index, const Job& job) noexcept {
  Finished f{index, {}, std::nullopt};
  try {
    ScanResult res = job.scan();
    f.records = std::move(res.records);
    if (res.error) f.error = error_text(*res.error);
  } catch (const std::exception& e) {
    f.records.clear();
    f.error = error_text(e.what());
  } catch (...) {
    f.records.clear();
    f.error = std::string();
  }
  return f;
}

}  // namespace

RunResult run_jobs(const std::vector<Job>& jobs, int workers, const ProgressFn& on_progress) {
  RunResult result;
  if (jobs.empty()) return result;
  const std::size_t pool_size =
      std::clamp<std::size_t>(workers > 0 ? static_cast<std::size_t>(workers) : 1, 1, jobs.size());

  std::mutex lock;
  std::condition_variable cv;
  std::deque<Finished> done;
  std::atomic<std::size_t> next{0};

  auto work = [&] {
    const ScratchScope scope;  // the worker's scratch buffers, freed before the thread ends
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= jobs.size()) return;
      Finished f = run_one(i, jobs[i]);
      {
        std::lock_guard g(lock);
        done.push_back(std::move(f));
      }
      cv.notify_one();
    }
  };

  std::vector<std::jthread> pool;
  pool.reserve(pool_size);
  for (std::size_t k = 0; k < pool_size; ++k) pool.emplace_back(work);

  const int total = static_cast<int>(jobs.size());
  // Records are moved into the result as each job reports, while the others still scan. The vector
  // starts at the size the last run of this process ended with, so a rebuild of about the same
  // data moves every record once instead of again at each growth.
  const std::size_t hint = LAST_RUN_RECORDS.load(std::memory_order_relaxed);
  result.records.reserve(hint);
  for (int n = 1; n <= total; ++n) {
    Finished f;
    {
      std::unique_lock g(lock);
      cv.wait(g, [&] { return !done.empty(); });
      f = std::move(done.front());
      done.pop_front();
    }
    const std::string& name = jobs[f.job].name;
    if (f.error) result.errors.push_back({name, *f.error});
    if (on_progress) {
      try {
        on_progress(n, total, name, f.records, f.error);
      } catch (...) {
        // A failing receiver must not stop the run.
      }
    }
    result.records.insert(result.records.end(), std::make_move_iterator(f.records.begin()),
                          std::make_move_iterator(f.records.end()));
  }
  // A run that found much less than the last one gives the room reserved for it back.
  if (hint - std::min(hint, result.records.size()) > result.records.size() / 4)
    result.records.shrink_to_fit();
  LAST_RUN_RECORDS.store(result.records.size(), std::memory_order_relaxed);
  return result;  // every job has reported, so the pool threads are done; jthread joins them
}

RunResult run_all_sources(int workers, bool use_cache, const ProgressFn& on_progress) {
  return run_jobs(all_merged_sources(use_cache), workers, on_progress);
}

CacheStatsCopy flush_cache() {
  // A failed save costs only the cache: the build keeps its data and the next one saves again.
  if (scan_cache::available() && !scan_cache::save())
    core::log::warning("扫描缓存未能保存: {}", scan_cache::LAST_ERROR().value_or(""));
  return CACHE_STATS().copy();
}

}  // namespace vireon::collect
