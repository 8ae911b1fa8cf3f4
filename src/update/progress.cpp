/*
 * Keeps one shared record of how far an update has got and turns it into JSON. Writers hand in a
 * partial change, which is merged under the mutex; readers take a copy under the same mutex. The
 * JSON and percentage helpers work on their arguments alone and need no lock.
 */
#include "update/progress.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace vireon::update {
namespace {

std::mutex PROGRESS_LOCK;
Progress PROGRESS;  // guarded by PROGRESS_LOCK

}  // namespace

Progress set_progress(const ProgressChange& c) {
  std::lock_guard lock(PROGRESS_LOCK);
  if (c.state) PROGRESS.state = *c.state;
  if (c.percent) PROGRESS.percent = *c.percent;
  if (c.downloaded) PROGRESS.downloaded = *c.downloaded;
  if (c.total) PROGRESS.total = *c.total;
  // The outer optional says whether to write and the inner one is stored, so an engaged outer with
  // an empty inner clears the version.
  if (c.version) PROGRESS.version = *c.version;
  if (c.message) PROGRESS.message = *c.message;
  if (c.source) PROGRESS.source = *c.source;
  return PROGRESS;
}

Progress update_progress() {
  std::lock_guard lock(PROGRESS_LOCK);
  return PROGRESS;
}

core::Json progress_json(const Progress& p) {
  core::Json j = core::Json::object();
  j["state"] = p.state;
  // Whole percentages go out as integers (0, 100), the rest with their one decimal.
  if (p.percent == std::floor(p.percent)) {
    j["percent"] = static_cast<std::int64_t>(p.percent);
  } else {
    j["percent"] = p.percent;
  }
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  j["version"] = p.version ? core::Json(*p.version) : core::Json(nullptr);
  j["message"] = p.message;
  j["source"] = p.source ? core::Json(*p.source) : core::Json(nullptr);
  return j;
}

double percent_of(std::uint64_t received, std::uint64_t expected) {
  if (expected == 0) return 0;
  // Scaling by 1000 before rounding keeps one decimal: 1 of 3 gives 333.3, rounded to 333, then
  // 33.3.
  const double pct =
      std::round(static_cast<double>(received) * 1000.0 / static_cast<double>(expected)) / 10.0;
  return std::min(pct, 100.0);
}

namespace testing {
void reset_progress() {
  std::lock_guard lock(PROGRESS_LOCK);
  PROGRESS = Progress{};
}
}  // namespace testing

}  // namespace vireon::update
