/*
 * Turns token_usage rows into records, leaving out frameworks that other scanners count. The
 * lambda given to scan_db first stores row counts per framework, then either tallies a row as
 * excluded in the meta or adds one record for it.
 */
#include "collect/db/skeleton.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/text.hpp"

namespace vireon::collect {

namespace {

constexpr std::string_view MINIMAX_GROUPS_SQL = "SELECT framework_type, COUNT(*) FROM token_usage GROUP BY 1";
constexpr std::string_view MINIMAX_SQL =
    "SELECT session_id, framework_type, model, ts, input_tokens, output_tokens, reasoning_tokens, "
    "cache_read_tokens, cache_write_tokens FROM token_usage";

// Rows these frameworks write repeat the logs or databases that their own scanners already read.
bool framework_counted_elsewhere(const std::string& framework) {
  // Case is ignored but the whole name must match: "Codex" is excluded, "codex-cli" is kept.
  const std::string f = core::lower_ascii(framework);
  return f == "opencode" || f == "claude" || f == "codex";
}

}  // namespace

// A database error ends the scan with the rows read so far and the message in the meta.
ScanResult scan_minimax() {
  const DbSource source{DbPlace::under(HOME() / ".minimax", {"sqlite.db"}), DbErrors::meta, {}};
  return scan_db(source, [](const DbOpen& db, ScanResult& res) {
    ScanMeta& meta = *res.meta;
    // Counts the whole table, so excluded rows show up here too.
    meta["framework_type 分布"] = group_counts(db.db, MINIMAX_GROUPS_SQL);
    DbQuery q(db.db, MINIMAX_SQL);
    while (q.step()) {
      const std::string framework = value_text(q["framework_type"]);
      if (framework_counted_elsewhere(framework)) {
        Json& excluded = meta["排除"];
        if (!excluded.is_object()) excluded = ScanMeta::object();
        Json& n = excluded[framework];
        // A new entry is null and starts from 0. Keys keep the row's spelling: two "Codex" rows
        // and one "codex" give separate tallies of 2 and 1.
        n = (n.is_number_integer() ? n.get<std::int64_t>() : 0) + 1;
        continue;
      }
      // Counts takes cache write before cache read and output, unlike the SELECT order.
      res.records.push_back(make_r("minimax", to_date(q["ts"]), value_text(q["session_id"]),
                                   value_text(q["model"]),
                                   Counts{count_rule(q["input_tokens"]), count_rule(q["cache_write_tokens"]),
                                          count_rule(q["cache_read_tokens"]), count_rule(q["output_tokens"]),
                                          count_rule(q["reasoning_tokens"])}));
    }
    meta["db"] = path_text(db.path);
  });
}

}  // namespace vireon::collect
