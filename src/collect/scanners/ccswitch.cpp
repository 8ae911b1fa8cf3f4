#include <fmt/format.h>

#include "collect/db/skeleton.hpp"
#include "collect/scanners/scanners.hpp"

namespace vireon::collect {

namespace {

constexpr std::string_view CCSWITCH_GROUPS_SQL =
    "SELECT data_source, COUNT(*) FROM proxy_request_logs GROUP BY 1";
constexpr std::string_view CCSWITCH_PROXY_SQL =
    "SELECT request_id, data_source, model, input_tokens, output_tokens, cache_read_tokens, "
    "cache_creation_tokens, "
    "total_cost_usd FROM proxy_request_logs WHERE data_source = 'proxy'";
constexpr std::string_view CCSWITCH_PRICING_SQL = "SELECT COUNT(*) FROM model_pricing";

}  // namespace

// Most rows are imported from other agents' sessions; only the ones its own proxy wrote are read.
// A database error ends the scan with the rows read so far and the message in the meta.
ScanResult scan_ccswitch() {
  const DbSource source{DbPlace::under(HOME() / ".cc-switch", {"cc-switch.db"}), DbErrors::meta, {}};
  return scan_db(source, [](const DbOpen& db, ScanResult& res) {
    ScanMeta& meta = *res.meta;
    meta["来源分布"] = group_counts(db.db, CCSWITCH_GROUPS_SQL);
    {
      DbQuery q(db.db, CCSWITCH_PROXY_SQL);
      while (q.step()) {
        const std::string request = value_text(q["request_id"]);
        const double cost = decimal_value(q["total_cost_usd"]).value_or(0.0);
        res.records.push_back(
            make_r("cc-switch(proxy)", "unknown", request, value_text(q["model"]),
                   Counts{count_rule(q["input_tokens"]), count_rule(q["cache_creation_tokens"]),
                          count_rule(q["cache_read_tokens"]), count_rule(q["output_tokens"])},
                   fmt::format("cost=${:.6f}", cost), request));
      }
    }
    meta["db"] = path_text(db.path);
    DbQuery p(db.db, CCSWITCH_PRICING_SQL);
    meta["价格库行数"] = p.step() ? p["COUNT(*)"] : Json(0);
  });
}

}  // namespace vireon::collect
