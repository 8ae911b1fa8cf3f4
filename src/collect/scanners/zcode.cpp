#include <limits>

#include "collect/db/db_copy.hpp"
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

ScanResult scan_zcode() {
  const fs::path db = HOME() / ".zcode" / "cli" / "db" / "db.sqlite";
  std::error_code ec;
  if (!fs::exists(db, ec)) return {};
  // Database errors are not handled here: the collection run turns them into an error entry.
  const RoCopy copy = open_ro(db);
  Stmt q(copy.db.get(), ZCODE_SQL);
  std::vector<R> out;
  while (q.step()) {
    const Json cache_read = q.value(7);
    out.push_back(make_r("zcode", to_date(q.value(2)), value_text(q.value(1)), value_text(q.value(0)),
                         Counts{uncached_input(q.value(3), cache_read), count_rule(q.value(6)),
                                count_rule(cache_read), count_rule(q.value(4)), count_rule(q.value(5))}));
  }
  return ScanResult{std::move(out), std::nullopt};
}

}  // namespace vireon::collect
