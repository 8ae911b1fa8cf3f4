#pragma once
// The three lists of hand-written sources and the parallel collection run over them.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collect/job/job.hpp"

namespace vireon::collect {

// Fixed job lists, in display order, made from HAND_SOURCES. ORIGINAL_SOURCES and NEW_SOURCES are counted by
// every run; SUSPECT_SOURCES may overlap other logs and are shown only by the console audit.
const std::vector<Job>& ORIGINAL_SOURCES();
const std::vector<Job>& NEW_SOURCES();
const std::vector<Job>& SUSPECT_SOURCES();
// The scanner bound to a HAND_SOURCES row's agent id; empty for an id without one.
Scanner scanner_of(std::string_view id);
// One generic scanner per further registry source found on the machine; empty without a registry.
const std::vector<Job>& EXTRA_SOURCES();

// ORIGINAL_SOURCES, then NEW_SOURCES, then EXTRA_SOURCES. With `use_cache` and the scan cache
// available, each hand-written scanner runs behind cached_hand over its HAND_SOURCES places.
std::vector<Job> all_merged_sources(bool use_cache = true);

// One failed job: its display name and its failure's message, at most 120 characters.
using core::JobError;

struct RunResult {
  std::vector<R> records;  // in the order the jobs finished
  std::vector<JobError> errors;
};

// Called on the thread that runs the collection, once per finished job, in completion order:
// (done from 1, total jobs, display name, that job's records, its error text or nullopt).
using ProgressFn =
    std::function<void(int done, int total, const std::string& name, const std::vector<R>& new_recs,
                       const std::optional<std::string>& error)>;

constexpr std::size_t MAX_ERROR_CHARS = 120;

// Runs `jobs` on a pool of min(max(workers, 1), jobs) threads. A failing scanner becomes one
// error entry; a failing callback is ignored. Returns after every job has finished.
RunResult run_jobs(const std::vector<Job>& jobs, int workers = 8, const ProgressFn& on_progress = {});

// The collection run over all_merged_sources(use_cache).
RunResult run_all_sources(int workers = 8, bool use_cache = true, const ProgressFn& on_progress = {});

// Saves the scan cache store when it is available (a failed save leaves scan_cache::LAST_ERROR
// set and does not fail the build), and returns a copy of the cache counters.
CacheStatsCopy flush_cache();

// The message of a failure as an error entry carries it: valid UTF-8, cut to 120 characters.
std::string error_text(std::string_view message);

}  // namespace vireon::collect
