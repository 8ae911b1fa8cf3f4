#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "collect/db/db_copy.hpp"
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

ScanResult scan_modex() {
  ScanResult res{{}, ScanMeta::object()};
  const auto db = find_db(APPDATA() / "ModexData", {"aris.db"});
  if (!db) return res;
  ScanMeta& meta = *res.meta;
  db_error_to_meta(meta, [&] {
    const RoCopy copy = open_ro(*db);
    std::int64_t rows = 0;
    {
      Stmt q(copy.db.get(), MODEX_MESSAGES_SQL);
      while (q.step()) {
        ++rows;
        const Json created = q.value(1);
        const std::string session = value_text(q.value(0));
        res.records.push_back(make_r("modexdata", to_date(created), session, "unknown",
                                     Counts{count_rule(q.value(2)), 0, 0, count_rule(q.value(3))}, {},
                                     session + ":" + value_text(created)));
      }
    }
    meta["db"] = path_text(*db);
    meta["行数"] = rows;
    // Session costs: numbers and numeric texts add up, NULL is 0, anything else is skipped.
    double cost = 0.0;
    Stmt c(copy.db.get(), MODEX_COSTS_SQL);
    while (c.step()) {
      if (const auto v = decimal_value(c.value(1))) cost += *v;
    }
    meta["会话成本(USD)"] = round4(cost);
    if (rows == 0) {
      meta["说明"] =
          "chat_messages 的 tokens_in/out 全为空 —— 该源只有成本、无 token 拆分，不计入 token 总量";
    }
  });
  return res;
}

}  // namespace vireon::collect
