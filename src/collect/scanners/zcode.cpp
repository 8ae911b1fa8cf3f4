#include <limits>

#include "collect/db/skeleton.hpp"
#include "collect/scanners/scanners.hpp"

namespace vireon::collect {

namespace {

constexpr std::string_view ZCODE_SQL =
    "SELECT model_id, session_id, started_at, input_tokens, output_tokens, reasoning_tokens, "
    "cache_creation_input_tokens, cache_read_input_tokens FROM model_usage";

// ZCode's input count includes the cache reads, which are recorded separately, so they are taken
// out. Only numbers take part; a negative cache read counts as none, so it never inflates input.
std::int64_t uncached_input(const Json& input, const Json& cache_read) {
  const bool whole = input.is_number_integer() && (cache_read.is_number_integer() || !cache_read.is_number());
  if (whole) {
    const std::int64_t a = input.get<std::int64_t>();
    const std::int64_t b =
        cache_read.is_number_integer() ? std::max<std::int64_t>(cache_read.get<std::int64_t>(), 0) : 0;
    return a <= 0 ? 0 : count_rule(a - b);  // a > 0 and b >= 0: no overflow
  }
  const double a = input.is_number() ? input.get<double>() : 0.0;
  const double b = cache_read.is_number() ? std::max(cache_read.get<double>(), 0.0) : 0.0;
  return count_rule(a - b);
}

}  // namespace

// Database errors fail the scan: the collection run turns them into an error entry.
ScanResult scan_zcode() {
  const DbSource source{DbPlace::file(HOME() / ".zcode" / "cli" / "db" / "db.sqlite"), DbErrors::fail, {}};
  return scan_db(source, [](const DbOpen& db, ScanResult& res) {
    DbQuery q(db.db, ZCODE_SQL);
    while (q.step()) {
      const Json cache_read = q["cache_read_input_tokens"];
      res.records.push_back(make_r(
          "zcode", to_date(q["started_at"]), value_text(q["session_id"]), value_text(q["model_id"]),
          Counts{uncached_input(q["input_tokens"], cache_read), count_rule(q["cache_creation_input_tokens"]),
                 count_rule(cache_read), count_rule(q["output_tokens"]), count_rule(q["reasoning_tokens"])}));
    }
  });
}

}  // namespace vireon::collect
