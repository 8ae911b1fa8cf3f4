#pragma once
// The usage record, its positional form, and the rules every module applies to them: counts, model
// names, dates, saturating sums and de-duplication.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vireon::core {

// The count rule: a number (integer or real, never a boolean) greater than zero, truncated toward
// zero and clamped to the 64-bit range; anything else is 0.
std::int64_t count_rule(const Json& v) noexcept;
std::int64_t count_rule(double v) noexcept;
constexpr std::int64_t count_rule(std::int64_t v) noexcept {
  return v > 0 ? v : 0;
}
std::int64_t count_rule(std::uint64_t v) noexcept;

// The tool-cost rule: a finite number not below zero, in US dollars; anything else is no cost.
std::optional<double> tool_cost_rule(const Json& v) noexcept;
std::optional<double> tool_cost_rule(double v) noexcept;

// Whole-number addition that stops at the 64-bit limits instead of overflowing: counts are
// clamped to INT64_MAX, so a sum of clamped counts must stay there.
constexpr std::int64_t add_sat(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return a > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Model rule: missing or empty gives "unknown", anything else is lower-cased.
std::string model_rule(std::string_view model);

// One unit of token usage as a source reports it. Build it with make_r so the rules apply.
struct R {
  std::string agent;
  std::string date;
  std::string session;
  std::string model;
  std::int64_t inp = 0;
  std::int64_t cw = 0;
  std::int64_t cr = 0;
  std::int64_t out = 0;
  std::int64_t think = 0;
  std::string note;
  std::string key;
  // When and where, where the format says: the record's second in UTC (0 unknown) and the project
  // it belongs to (a folder or a name, "" unknown).
  std::int64_t ts = 0;
  std::string project;
  // The part of `cw` written with a one-hour lifetime, which is priced apart from the five-minute
  // write; never more than `cw`.
  std::int64_t cw_1h = 0;
  // The tool's own cost of this usage in US dollars, where its format carries one: shown beside
  // the estimate, never in place of it.
  std::optional<double> tool_cost;

  // Thinking tokens are reported beside the others and never part of the total.
  std::int64_t total() const noexcept { return add_sat(add_sat(inp, cw), add_sat(cr, out)); }
  bool operator==(const R&) const = default;
};

struct Counts {
  std::int64_t inp = 0, cw = 0, cr = 0, out = 0, think = 0;
  std::int64_t cw_1h = 0;  // of cw, the one-hour cache write
};

// Applies the construction rules: counts through count_rule (already whole numbers here, so
// negatives become 0), the model through model_rule.
R make_r(std::string agent, std::string date, std::string session, std::string_view model, Counts counts = {},
         std::string note = {}, std::string key = {});

// The record tuple: the record's fields without the note. Per-file parsers return these and the
// scan cache stores them as JSON arrays in this order: agent, date, session, model, the five
// counts, key, ts, project, cw_1h and tool_cost (a number, or null when the tool gave none).
struct RecordTuple {
  std::string agent, date, session, model;
  std::int64_t inp = 0, cw = 0, cr = 0, out = 0, think = 0;
  std::string key;
  std::int64_t ts = 0;
  std::string project;
  std::int64_t cw_1h = 0;
  std::optional<double> tool_cost;
  bool operator==(const RecordTuple&) const = default;
};

RecordTuple rec_tuple(const R& r);
R rec_obj(const RecordTuple& t);
// JSON array form; reading accepts any JSON value in the count positions (count rule) and any
// value in the text positions (texts kept, null and missing become "", numbers their digits); the
// members after the key may be missing (an array of ten), and a tool cost that is no finite
// number not below zero is absent.
Json tuple_to_json(const RecordTuple& t);
std::optional<RecordTuple> tuple_from_json(const Json& j);

// The date rule: epoch seconds/milliseconds and ISO 8601 texts give the day in UTC+8.
// Overloads for each JSON-ish input; a missing value gives "unknown".
std::string to_date(const Json& v);
std::string to_date(std::string_view text);
std::string to_date(double epoch);
std::string to_date(std::int64_t epoch);

// Records with a non-empty key: the last one of each key wins, at the place the key first appeared.
std::vector<R> dedupe_by_key(std::vector<R> recs);

// One failed job of a collection run, as the run reports it and the summary lists it.
struct JobError {
  std::string agent;  // display name of the job
  std::string error;  // the failure's message
  bool operator==(const JobError&) const = default;
};

}  // namespace vireon::core
