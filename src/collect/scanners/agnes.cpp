#include "collect/db/skeleton.hpp"
#include "collect/scanners/scanners.hpp"

namespace vireon::collect {

namespace {

constexpr std::string_view AGNES_SQL =
    "SELECT session_id, created_timestamp, model, input_tokens, output_tokens, total_tokens, "
    "cache_read_tokens, "
    "cache_write_tokens FROM usage_ledger";

}  // namespace

// A database error ends the scan with the rows read so far and the message in the meta.
ScanResult scan_agnes() {
  // No fixed name: the largest database file under the folder is the ledger.
  const DbSource source{DbPlace::under(HOME() / ".agnes"), DbErrors::meta, {}};
  return scan_db(source, [](const DbOpen& db, ScanResult& res) {
    DbQuery q(db.db, AGNES_SQL);
    while (q.step()) {
      const Json created = q["created_timestamp"];
      const std::string session = value_text(q["session_id"]);
      // total_tokens is read but the four kinds are summed from their own columns.
      res.records.push_back(
          make_r("agnes", to_date(created), session, value_text(q["model"]),
                 Counts{count_rule(q["input_tokens"]), count_rule(q["cache_write_tokens"]),
                        count_rule(q["cache_read_tokens"]), count_rule(q["output_tokens"]), 0},
                 {}, session + ":" + value_text(created)));
    }
    (*res.meta)["db"] = path_text(db.path);
  });
}

}  // namespace vireon::collect
