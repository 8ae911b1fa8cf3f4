#pragma once
// The tools inside the WSL distributions of this machine (Windows): every counted hand-written
// source and every registry row with Linux places is read again in the home folders of each running
// distribution, under a LinuxHomeScope, as a job of its own named "<tool>（WSL: <distribution>）";
// its records keep their tool's agent. A stopped distribution is never started: it is skipped with
// a note in the places. Nothing here runs where the platform has no WSL.
#include <string>
#include <string_view>
#include <vector>

#include "collect/job/job.hpp"
#include "collect/run/sources.hpp"
#include "collect/scanners/scanners.hpp"
#include "platform/wsl.hpp"

namespace vireon::collect::wsl {

// The setting: on by default; off, the run reads no distribution and lists none.
void set_enabled(bool on) noexcept;
bool enabled() noexcept;

// The listing a run reads: none while the setting is off, else the platform's (its stand-ins
// from the test hooks VIREON_TEST_WSL_ROOT and VIREON_TEST_WSL_KEY). Remembered as the last
// listing, which the places report shows.
std::vector<platform::WslDistribution> list_for_run();
std::vector<platform::WslDistribution> last_listing();
// Whether the settings view offers the setting: the platform hosts WSL and a distribution is
// registered (the registry only; nothing is started or asked).
bool available();

// "<tool>（WSL: <distribution>）": the job, cache entry and places name of a tool in a distribution.
std::string job_name(std::string_view tool, std::string_view distribution);
// "WSL 发行版 <distribution> 未运行，已跳过"
std::string stopped_note(std::string_view distribution);

// The jobs of the running distributions' homes: per distribution, the counted hand-written
// sources (not those that keep their data only in a Windows roaming folder) and the registry rows
// that a generic scanner reads and that have data there; through the scan cache with `use_cache`.
std::vector<Job> jobs(const std::vector<platform::WslDistribution>& distributions, bool use_cache);

// Records read from several homes whose tools' keys name the record itself wherever it is read
// (Claude Code's message ids, Codex's thread and running totals): one record of each such key
// stays, so a session that two homes hold (copied, or one folder reached by both) counts once.
// Other tools' keys may repeat between homes for different records and are never folded.
void fold_across_homes(std::vector<R>& records);

// The places of the tools found in the listing's running distributions (a tool with nothing at any
// of its places is left out), then one entry per distribution that was skipped or had nothing:
// {"name", "places", "wsl": <distribution>} and for the skipped ones "note".
Json places_report(const std::vector<platform::WslDistribution>& distributions);

// The collection run over all_merged_sources(use_cache) and the jobs of the distributions of
// list_for_run(), their records folded across homes; where no distribution is read, exactly
// run_all_sources.
RunResult run_with_homes(int workers = 8, bool use_cache = true, const ProgressFn& on_progress = {});
// places_report() of places.hpp, then places_report(last_listing()).
Json places_with_homes();

// codex_limits() of this machine's account and of every home of the listing's running
// distributions: the limits are the account's, so of each window the report seen last stands, in
// codex_limits' window order.
std::vector<RateLimit> limits_with_homes(const std::vector<platform::WslDistribution>& distributions);

}  // namespace vireon::collect::wsl
