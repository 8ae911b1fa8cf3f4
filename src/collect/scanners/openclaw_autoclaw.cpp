#include "collect/db/db_copy.hpp"
#include "collect/scanners/scanners.hpp"

namespace vireon::collect {

namespace {

constexpr std::string_view OPENCLAW_SQL =
    "SELECT job_id, ts, model, provider, total_tokens FROM cron_run_logs "
    "WHERE total_tokens IS NOT NULL AND total_tokens > 0";

}  // namespace

// The run log keeps one total per run and no split into kinds, so the total is booked as input.
ScanResult scan_openclaw_autoclaw() {
  ScanResult res{{}, ScanMeta::object()};
  const auto db = find_db(HOME() / ".openclaw-autoclaw", {"openclaw.sqlite"});
  if (!db) return res;
  db_error_to_meta(*res.meta, [&] {
    const RoCopy copy = open_ro(*db);
    Stmt q(copy.db.get(), OPENCLAW_SQL);
    while (q.step()) {
      const Json ts = q.value(1);
      const std::string job = value_text(q.value(0));
      std::string model = value_text(q.value(2));
      if (model.empty()) model = value_text(q.value(3));
      res.records.push_back(make_r("openclaw-autoclaw", to_date(ts), job, model,
                                   Counts{count_rule(q.value(4))}, "仅总数，无拆分",
                                   job + ":" + value_text(ts)));
    }
    (*res.meta)["db"] = path_text(*db);
    (*res.meta)["说明"] = "仅 total_tokens，无 input/output 拆分，暂归入 input";
  });
  return res;
}

}  // namespace vireon::collect
