#include <fmt/format.h>

#include "collect/db/db_copy.hpp"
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
ScanResult scan_ccswitch() {
  ScanResult res{{}, ScanMeta::object()};
  const auto db = find_db(HOME() / ".cc-switch", {"cc-switch.db"});
  if (!db) return res;
  ScanMeta& meta = *res.meta;
  db_error_to_meta(meta, [&] {
    const RoCopy copy = open_ro(*db);
    meta["来源分布"] = group_counts(copy.db.get(), CCSWITCH_GROUPS_SQL);
    {
      Stmt q(copy.db.get(), CCSWITCH_PROXY_SQL);
      while (q.step()) {
        const std::string request = value_text(q.value(0));
        const double cost = decimal_value(q.value(7)).value_or(0.0);
        res.records.push_back(make_r("cc-switch(proxy)", "unknown", request, value_text(q.value(2)),
                                     Counts{count_rule(q.value(3)), count_rule(q.value(6)),
                                            count_rule(q.value(5)), count_rule(q.value(4))},
                                     fmt::format("cost=${:.6f}", cost), request));
      }
    }
    meta["db"] = path_text(*db);
    Stmt p(copy.db.get(), CCSWITCH_PRICING_SQL);
    meta["价格库行数"] = p.step() ? p.value(0) : Json(0);
  });
  return res;
}

}  // namespace vireon::collect
