#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "collect/db/skeleton.hpp"
#include "collect/scanners/scanners.hpp"

namespace vireon::collect {

namespace {

constexpr std::string_view MODEX_MESSAGES_SQL =
    "SELECT session_id, created_at, tokens_in, tokens_out FROM chat_messages "
    "WHERE tokens_in IS NOT NULL OR tokens_out IS NOT NULL";
constexpr std::string_view MODEX_COSTS_SQL = "SELECT id, cost_usd, cost_report_count FROM chat_sessions";

// Rounds to 4 decimals the way the decimal text of the value rounds (16.90000001 -> 16.9).
double round4(double v) {
  if (!std::isfinite(v)) return v;
  return std::strtod(fmt::format("{:.4f}", v).c_str(), nullptr);
}

}  // namespace

// A database error ends the scan with the rows read so far and the message in the meta.
ScanResult scan_modex() {
  const DbSource source{DbPlace::under(APPDATA() / "ModexData", {"aris.db"}), DbErrors::meta, {}};
  return scan_db(source, [](const DbOpen& db, ScanResult& res) {
    ScanMeta& meta = *res.meta;
    std::int64_t rows = 0;
    {
      DbQuery q(db.db, MODEX_MESSAGES_SQL);
      while (q.step()) {
        ++rows;
        const Json created = q["created_at"];
        const std::string session = value_text(q["session_id"]);
        res.records.push_back(make_r("modexdata", to_date(created), session, "unknown",
                                     Counts{count_rule(q["tokens_in"]), 0, 0, count_rule(q["tokens_out"])},
                                     {}, session + ":" + value_text(created)));
      }
    }
    meta["db"] = path_text(db.path);
    meta["行数"] = rows;
    // Session costs: numbers and numeric texts add up, NULL is 0, anything else is skipped.
    double cost = 0.0;
    DbQuery c(db.db, MODEX_COSTS_SQL);
    while (c.step()) {
      if (const auto v = decimal_value(c["cost_usd"])) cost += *v;
    }
    meta["会话成本(USD)"] = round4(cost);
    if (rows == 0) {
      meta["说明"] =
          "chat_messages 的 tokens_in/out 全为空 —— 该源只有成本、无 token 拆分，不计入 token 总量";
    }
  });
}

}  // namespace vireon::collect
