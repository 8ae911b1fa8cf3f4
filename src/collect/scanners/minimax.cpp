#include "core/text.hpp"
#include "collect/db/db_copy.hpp"
#include "collect/scanners/scanners.hpp"

namespace vireon::collect {

namespace {

constexpr std::string_view MINIMAX_GROUPS_SQL = "SELECT framework_type, COUNT(*) FROM token_usage GROUP BY 1";
constexpr std::string_view MINIMAX_SQL =
    "SELECT session_id, framework_type, model, ts, input_tokens, output_tokens, reasoning_tokens, "
    "cache_read_tokens, cache_write_tokens FROM token_usage";

// Rows these frameworks write repeat the logs or databases that their own scanners already read.
bool framework_counted_elsewhere(const std::string& framework) {
  const std::string f = core::lower_ascii(framework);
  return f == "opencode" || f == "claude" || f == "codex";
}

}  // namespace

ScanResult scan_minimax() {
  ScanResult res{{}, ScanMeta::object()};
  const auto db = find_db(HOME() / ".minimax", {"sqlite.db"});
  if (!db) return res;
  ScanMeta& meta = *res.meta;
  db_error_to_meta(meta, [&] {
    const RoCopy copy = open_ro(*db);
    meta["framework_type 分布"] = group_counts(copy.db.get(), MINIMAX_GROUPS_SQL);
    Stmt q(copy.db.get(), MINIMAX_SQL);
    while (q.step()) {
      const std::string framework = value_text(q.value(1));
      if (framework_counted_elsewhere(framework)) {
        Json& excluded = meta["排除"];
        if (!excluded.is_object()) excluded = ScanMeta::object();
        Json& n = excluded[framework];
        n = (n.is_number_integer() ? n.get<std::int64_t>() : 0) + 1;
        continue;
      }
      res.records.push_back(
          make_r("minimax", to_date(q.value(3)), value_text(q.value(0)), value_text(q.value(2)),
                 Counts{count_rule(q.value(4)), count_rule(q.value(8)), count_rule(q.value(7)),
                        count_rule(q.value(5)), count_rule(q.value(6))}));
    }
    meta["db"] = path_text(*db);
  });
  return res;
}

}  // namespace vireon::collect
