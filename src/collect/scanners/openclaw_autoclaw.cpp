#include "collect/db/skeleton.hpp"
#include "collect/scanners/scanners.hpp"

namespace vireon::collect {

namespace {

constexpr std::string_view OPENCLAW_SQL =
    "SELECT job_id, ts, model, provider, total_tokens FROM cron_run_logs "
    "WHERE total_tokens IS NOT NULL AND total_tokens > 0";

}  // namespace

// The run log keeps one total per run and no split into kinds, so the total is booked as input.
// A database error ends the scan with the rows read so far and the message in the meta.
ScanResult scan_openclaw_autoclaw() {
  const DbSource source{
      DbPlace::under(HOME() / ".openclaw-autoclaw", {"openclaw.sqlite"}), DbErrors::meta, {}};
  return scan_db(source, [](const DbOpen& db, ScanResult& res) {
    DbQuery q(db.db, OPENCLAW_SQL);
    while (q.step()) {
      const Json ts = q["ts"];
      const std::string job = value_text(q["job_id"]);
      std::string model = value_text(q["model"]);
      if (model.empty()) model = value_text(q["provider"]);
      res.records.push_back(make_r("openclaw-autoclaw", to_date(ts), job, model,
                                   Counts{count_rule(q["total_tokens"])}, "仅总数，无拆分",
                                   job + ":" + value_text(ts)));
    }
    (*res.meta)["db"] = path_text(db.path);
    (*res.meta)["说明"] = "仅 total_tokens，无 input/output 拆分，暂归入 input";
  });
}

}  // namespace vireon::collect
