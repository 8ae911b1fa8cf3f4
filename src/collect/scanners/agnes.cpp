#include "collect/db/db_copy.hpp"
#include "collect/scanners/scanners.hpp"

namespace vireon::collect {

namespace {

constexpr std::string_view AGNES_SQL =
    "SELECT session_id, created_timestamp, model, input_tokens, output_tokens, total_tokens, "
    "cache_read_tokens, "
    "cache_write_tokens FROM usage_ledger";

}  // namespace

ScanResult scan_agnes() {
  ScanResult res{{}, ScanMeta::object()};
  // No fixed name: the largest database file under the folder is the ledger.
  const auto db = find_db(HOME() / ".agnes");
  if (!db) return res;
  db_error_to_meta(*res.meta, [&] {
    const RoCopy copy = open_ro(*db);
    Stmt q(copy.db.get(), AGNES_SQL);
    while (q.step()) {
      const Json created = q.value(1);
      const std::string session = value_text(q.value(0));
      // total_tokens (column 5) is read but the four kinds are summed from their own columns.
      res.records.push_back(make_r("agnes", to_date(created), session, value_text(q.value(2)),
                                   Counts{count_rule(q.value(3)), count_rule(q.value(7)),
                                          count_rule(q.value(6)), count_rule(q.value(4)), 0},
                                   {}, session + ":" + value_text(created)));
    }
    (*res.meta)["db"] = path_text(*db);
  });
  return res;
}

}  // namespace vireon::collect
