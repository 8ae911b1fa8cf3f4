#include "core/record.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/text.hpp"

namespace vireon::core {

namespace {

constexpr std::int64_t INT64_TOP = std::numeric_limits<std::int64_t>::max();
// 2^63 as a double: every double at or above it is out of the 64-bit range.
constexpr double TWO_POW_63 = 9223372036854775808.0;

// Epoch values above this are milliseconds.
constexpr std::int64_t MS_THRESHOLD = 100000000000LL;
constexpr std::int64_t CST_OFFSET_S = CST_OFFSET_SECONDS;
constexpr std::int64_t DAY_S = DAY_SECONDS;
// Supported calendar range: 0001-01-01 to 9999-12-31.
constexpr int MIN_YEAR = 1, MAX_YEAR = 9999;
// Far outside the supported range in seconds; keeps the arithmetic below clear of overflow.
constexpr double EPOCH_LIMIT_S = 1e14;

// The UTC+8 day of `secs` seconds after the epoch, or nullopt outside years 1..9999.
std::optional<std::string> cst_day(std::int64_t secs) {
  const Civil c = civil_from_days(floor_div(secs + CST_OFFSET_S, DAY_S));
  if (c.y < MIN_YEAR || c.y > MAX_YEAR) return std::nullopt;
  return fmt::format("{:04d}-{:02d}-{:02d}", c.y, c.m, c.d);
}

std::string epoch_date_seconds(double x) {
  if (!std::isfinite(x) || std::fabs(x) > EPOCH_LIMIT_S) return "unknown";
  // Whole seconds, with the fraction rounded to microseconds the way a date-time type would.
  double whole = std::floor(x);
  if (std::nearbyint((x - whole) * 1e6) >= 1e6) whole += 1;
  return cst_day(static_cast<std::int64_t>(whole)).value_or("unknown");
}

std::string epoch_date(double x) {
  if (std::isnan(x)) return "unknown";
  if (x > static_cast<double>(MS_THRESHOLD)) x /= 1000.0;
  return epoch_date_seconds(x);
}

bool all_digits(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Appends the compact JSON text of `v` to `out` until `out` holds at least `limit` bytes. Every
// level of nesting writes a bracket first, so the recursion is never deeper than `limit`, however
// deep the value is nested.
void bounded_text(const Json& v, std::string& out, std::size_t limit) {
  if (out.size() >= limit) return;
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const Json& item : v) {
      if (out.size() >= limit) return;
      if (!first) out += ',';
      first = false;
      bounded_text(item, out, limit);
    }
    out += ']';
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v.items()) {
      if (out.size() >= limit) return;
      if (!first) out += ',';
      first = false;
      out += dump_json(Json(k));
      out += ':';
      bounded_text(item, out, limit);
    }
    out += '}';
  } else {
    out += dump_json(v);
  }
}

// Longest text taken from a container standing where a text belongs.
constexpr std::size_t MAX_CONTAINER_TEXT = 1024;

// Text of a JSON value as the text positions of a tuple read it: texts kept, null "", numbers
// their digits, anything else its JSON form (containers cut to a bounded prefix).
std::string text_of(const Json& v, std::size_t limit = MAX_CONTAINER_TEXT) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  std::string out;
  bounded_text(v, out, limit);
  return out;
}

}  // namespace

std::int64_t count_rule(double v) noexcept {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= TWO_POW_63) return INT64_TOP;
  return static_cast<std::int64_t>(v);
}

std::int64_t count_rule(std::uint64_t v) noexcept {
  return v > static_cast<std::uint64_t>(INT64_TOP) ? INT64_TOP : static_cast<std::int64_t>(v);
}

std::int64_t count_rule(const Json& v) noexcept {
  switch (v.type()) {
    case Json::value_t::number_unsigned:
      return count_rule(v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return count_rule(v.get<std::int64_t>());
    case Json::value_t::number_float:
      return count_rule(v.get<double>());
    default:
      return 0;  // booleans, texts, null, containers
  }
}

std::string model_rule(std::string_view model) {
  if (model.empty()) return "unknown";
  return lower_unicode(model);
}

R make_r(std::string agent, std::string date, std::string session, std::string_view model, Counts counts,
         std::string note, std::string key) {
  R r;
  r.agent = std::move(agent);
  r.date = std::move(date);
  r.session = std::move(session);
  r.model = model_rule(model);
  r.inp = count_rule(counts.inp);
  r.cw = count_rule(counts.cw);
  r.cr = count_rule(counts.cr);
  r.out = count_rule(counts.out);
  r.think = count_rule(counts.think);
  r.cw_1h = std::min(count_rule(counts.cw_1h), r.cw);
  r.note = std::move(note);
  r.key = std::move(key);
  return r;
}

RecordTuple rec_tuple(const R& r) {
  return {r.agent, r.date,  r.session, r.model, r.inp,     r.cw,    r.cr,
          r.out,   r.think, r.key,     r.ts,    r.project, r.cw_1h, r.tool_cost};
}

R rec_obj(const RecordTuple& t) {
  R r = make_r(t.agent, t.date, t.session, t.model, {t.inp, t.cw, t.cr, t.out, t.think, t.cw_1h}, {}, t.key);
  r.ts = t.ts;
  r.project = t.project;
  r.tool_cost = t.tool_cost;
  return r;
}

Json tuple_to_json(const RecordTuple& t) {
  return Json::array({t.agent, t.date, t.session, t.model, t.inp, t.cw, t.cr, t.out, t.think, t.key, t.ts,
                      t.project, t.cw_1h, t.tool_cost ? Json(*t.tool_cost) : Json()});
}

std::optional<double> tool_cost_rule(double v) noexcept {
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

std::optional<double> tool_cost_rule(const Json& v) noexcept {
  if (!v.is_number()) return std::nullopt;
  return tool_cost_rule(v.get<double>());
}

std::optional<RecordTuple> tuple_from_json(const Json& j) {
  if (!j.is_array()) return std::nullopt;
  static const Json MISSING;
  auto at = [&](std::size_t i) -> const Json& { return i < j.size() ? j[i] : MISSING; };
  RecordTuple t;
  t.agent = text_of(at(0));
  t.date = text_of(at(1));
  t.session = text_of(at(2));
  t.model = text_of(at(3));
  t.inp = count_rule(at(4));
  t.cw = count_rule(at(5));
  t.cr = count_rule(at(6));
  t.out = count_rule(at(7));
  t.think = count_rule(at(8));
  t.key = text_of(at(9));
  t.ts = at(10).is_number() ? count_rule(at(10)) : 0;
  t.project = text_of(at(11));
  t.cw_1h = std::min(count_rule(at(12)), t.cw);
  t.tool_cost = tool_cost_rule(at(13));
  return t;
}

std::string to_date(std::int64_t epoch) {
  if (epoch > MS_THRESHOLD) return epoch_date_seconds(static_cast<double>(epoch) / 1000.0);
  if (static_cast<double>(epoch) < -EPOCH_LIMIT_S) return "unknown";
  return cst_day(epoch).value_or("unknown");
}

std::string to_date(double epoch) {
  return epoch_date(epoch);
}

std::string to_date(std::string_view text) {
  if (text.empty()) return "unknown";
  if (all_digits(text)) {
    std::string_view num = text;
    while (num.size() > 1 && num.front() == '0') num.remove_prefix(1);
    // Up to 18 digits fit a 64-bit integer exactly; longer numbers are far out of range anyway.
    if (num.size() > 18) return "unknown";
    std::int64_t v = 0;
    for (char c : num) v = v * 10 + (c - '0');
    return to_date(v);
  }
  std::string iso;
  iso.reserve(text.size() + 8);
  for (char c : text) {
    if (c == 'Z') {
      iso += "+00:00";
    } else {
      iso += c;
    }
  }
  if (auto secs = parse_iso_lenient(iso)) {
    if (auto day = cst_day(*secs)) return *day;
  }
  return cut_chars(text, 10);
}

std::string to_date(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "unknown";
    case Json::value_t::string:
      return to_date(std::string_view(v.get_ref<const std::string&>()));
    case Json::value_t::number_integer:
      return to_date(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_TOP)) return epoch_date(static_cast<double>(u));
      return to_date(static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float:
      return to_date(v.get<double>());
    default:
      // Booleans and containers by their text form, which is never a date; only its first ten
      // characters can show, so a bounded prefix is enough.
      return to_date(std::string_view(text_of(v, 64)));
  }
}

std::vector<R> dedupe_by_key(std::vector<R> recs) {
  std::vector<R> out;
  out.reserve(recs.size());
  std::unordered_map<std::string, std::size_t> at;
  at.reserve(recs.size());
  for (R& r : recs) {
    if (r.key.empty()) {
      out.push_back(std::move(r));
      continue;
    }
    auto [it, fresh] = at.try_emplace(r.key, out.size());
    if (fresh) {
      out.push_back(std::move(r));
    } else {
      out[it->second] = std::move(r);
    }
  }
  return out;
}

}  // namespace vireon::core
