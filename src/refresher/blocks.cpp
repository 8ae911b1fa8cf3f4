/*
 * Turns timed usage records into the JSON for blocks, weekly windows and reported limits.
 * TimedUsage::add feeds two stores per family: hourly sums, from which five_hour_blocks builds its
 * blocks, and single recent records, which `between` scans for a weekly window. blocks_json runs
 * once the records are in and joins both, taking its clock from the TimedUsage so that blocks and
 * windows share one `now`. The display zone affects the texts and the calendar week, not where
 * blocks begin.
 */
#include "refresher/blocks.hpp"

#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/record.hpp"
#include "core/zone.hpp"

namespace vireon::refresher {

namespace {

using core::add_sat;
using core::floor_div;

// Records this long before the build are kept one by one: a weekly window lies within them.
constexpr std::int64_t KEPT_SECONDS = 8 * 24 * HOUR_SECONDS;
// The shortest elapsed time a burn rate is worked out over, so that a block's first minute does
// not project its first record a hundredfold.
constexpr std::int64_t MIN_BURN_SECONDS = 60;

std::size_t index_of(Family f) {
  return static_cast<std::size_t>(f);
}

// A moment as ISO 8601 in the display zone (UTC+8 when none is given).
std::string iso(std::int64_t epoch, const core::Zone* zone) {
  return zone != nullptr ? core::zone_iso(*zone, static_cast<double>(epoch))
                         : core::cst_iso(static_cast<double>(epoch));
}

// 0 stands for an unknown time; without this check it would be shown as a date in 1970.
Json iso_or_null(std::int64_t epoch, const core::Zone* zone) {
  return epoch > 0 ? Json(iso(epoch, zone)) : Json(nullptr);
}

void put_sums(Json& row, const UsageSums& s) {
  row["tokens"] = s.tokens;
  row["cost"] = s.cost;
  row["requests"] = s.requests;
}

}  // namespace

Family family_of(std::string_view agent) {
  if (agent == "claude-code") return Family::claude;
  if (agent == "codex") return Family::codex;
  return Family::other;
}

const char* family_name(Family f) {
  switch (f) {
    case Family::claude:
      return "claude-code";
    case Family::codex:
      return "codex";
    case Family::other:
      return "other";
  }
  return "other";
}

// An empty addend is skipped because its `first` of 0 would win the min and pull the range back to
// 1970. An empty receiver likewise copies the other's times: adding a record at 7300 to fresh sums
// gives first = last = 7300, not first = 0.
void UsageSums::add(const UsageSums& o) {
  if (o.requests == 0) return;
  tokens = add_sat(tokens, o.tokens);
  cost += o.cost;
  first = requests == 0 ? o.first : std::min(first, o.first);
  last = requests == 0 ? o.last : std::max(last, o.last);
  requests += o.requests;
}

// `kept_from_` is worked out from `now_`, so `now_` must stay declared before it: members are
// initialised in declaration order.
TimedUsage::TimedUsage(double now)
    : now_(static_cast<std::int64_t>(std::floor(now))), kept_from_(now_ - KEPT_SECONDS) {}

// Rounds the second down to its hour (7300 goes to 7200) and adds the record to that hour's sums.
// The cached slot saves the hash lookup while family and hour repeat; it points into this object's
// own map, so a copy would write into the original.
void TimedUsage::add(std::string_view agent, std::int64_t ts, std::int64_t tokens, double cost) {
  if (ts <= 0) return;
  const std::size_t f = index_of(family_of(agent));
  const UsageSums one{tokens, cost, 1, ts, ts};
  const std::int64_t hour = floor_div(ts, HOUR_SECONDS) * HOUR_SECONDS;
  if (last_slot_ == nullptr || hour != last_hour_ || f != last_family_) {
    last_slot_ = &by_hour_[f][hour];  // the map's elements stay where they are when it grows
    last_hour_ = hour;
    last_family_ = f;
  }
  last_slot_->add(one);
  if (ts >= kept_from_) recent_[f].push_back(Point{ts, tokens, cost});
}

// The hash map has no order, and five_hour_blocks needs ascending hours.
std::vector<std::pair<std::int64_t, UsageSums>> TimedUsage::hours(Family f) const {
  const auto& map = by_hour_[index_of(f)];
  std::vector<std::pair<std::int64_t, UsageSums>> out(map.begin(), map.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

UsageSums TimedUsage::between(Family f, std::int64_t from, std::int64_t to) const {
  UsageSums s;
  for (const Point& p : recent_[index_of(f)]) {
    if (p.ts >= from && p.ts < to) s.add(UsageSums{p.tokens, p.cost, 1, p.ts, p.ts});
  }
  return s;
}

// One pass over ascending hours: with use at 10:00, 14:00 and 15:00 the first block spans 10:00 to
// 15:00 and takes the first two, while 15:00 equals its exclusive end and opens the next block.
std::vector<Block> five_hour_blocks(const TimedUsage& usage, Family f) {
  std::vector<Block> out;
  for (const auto& [hour, sums] : usage.hours(f)) {
    // Blocks end on a whole hour, so a record is inside the current block exactly when its hour is.
    if (out.empty() || hour >= out.back().end) out.push_back(Block{f, hour, hour + BLOCK_SECONDS, {}});
    out.back().sums.add(sums);
  }
  return out;
}

WeeklyWindow weekly_window(Family f, const std::vector<collect::RateLimit>& limits, std::int64_t now,
                           const core::Zone* zone) {
  // The first limit in list order that is weekly, belongs to this family and resets after `now`
  // decides; where it reports no length, seven days are assumed.
  for (const collect::RateLimit& l : limits) {
    if (l.window != "weekly" || family_of(l.agent) != f || l.resets_at <= now) continue;
    const std::int64_t length = l.window_minutes > 0 ? l.window_minutes * 60 : WEEK_SECONDS;
    return {l.resets_at - length, l.resets_at, true};
  }
  // Monday 00:00 in the display zone; 1970-01-01 was a Thursday. The offset at that midnight may
  // differ from the one now (a change of summer time during the week).
  const std::int64_t offset_now = zone != nullptr ? zone->offset_at(now) : core::CST_OFFSET_SECONDS;
  const std::int64_t day = floor_div(now + offset_now, core::DAY_SECONDS);
  // Day 0 gives 0 - 3 = -3, Monday 1969-12-29. The extra + 7 and % 7 keep the remainder within 0
  // to 6 for days before 1970, where % alone yields negatives.
  const std::int64_t monday = day - ((day + 3) % 7 + 7) % 7;
  std::int64_t start = monday * core::DAY_SECONDS - offset_now;
  std::int64_t end = start + WEEK_SECONDS;
  if (zone != nullptr) {
    // The offset is looked up again near each midnight, so a week with a clock change comes out
    // longer or shorter than 168 hours instead of starting or ending off midnight.
    start = monday * core::DAY_SECONDS - zone->offset_at(start);
    end = (monday + 7) * core::DAY_SECONDS - zone->offset_at(end);  // the next Monday's midnight
  }
  return {start, end, false};
}

// A known reset time decides alone, and the report time plus the window is the fallback. With
// neither known the limit counts as current.
bool limit_expired(const collect::RateLimit& l, std::int64_t now) {
  if (l.resets_at > 0) return l.resets_at <= now;
  if (l.seen_at > 0 && l.window_minutes > 0) return l.seen_at + l.window_minutes * 60 <= now;
  return false;
}

Json limits_json(const std::vector<collect::RateLimit>& limits, std::int64_t now, const core::Zone* zone) {
  Json out = Json::array();
  for (const collect::RateLimit& l : limits) {
    Json row = Json::object();
    row["agent"] = l.agent;
    row["window"] = l.window;
    row["window_minutes"] = l.window_minutes > 0 ? Json(l.window_minutes) : Json(nullptr);
    row["used_percent"] = l.used_percent;
    row["resets_at"] = iso_or_null(l.resets_at, zone);
    row["seen_at"] = iso_or_null(l.seen_at, zone);
    row["expired"] = limit_expired(l, now);
    out.push_back(std::move(row));
  }
  return out;
}

Json blocks_json(const TimedUsage& usage, const std::vector<collect::RateLimit>& limits,
                 const core::Zone* zone) {
  const std::int64_t now = usage.now();
  std::vector<Block> recent;
  Json active = Json::array();
  Json weekly = Json::array();
  for (const Family f : {Family::claude, Family::codex, Family::other}) {
    if (!usage.any(f)) continue;
    for (const Block& b : five_hour_blocks(usage, f)) {
      if (b.end < now - RECENT_BLOCK_SECONDS) continue;
      recent.push_back(b);
      if (!b.active(now)) continue;
      Json a = Json::object();
      a["agent"] = family_name(f);
      a["start"] = iso(b.start, zone);
      a["end"] = iso(b.end, zone);
      put_sums(a, b.sums);
      const std::int64_t elapsed = now - b.start;
      a["elapsed_minutes"] = elapsed / 60;
      // Rounded up, so an open block shows at least one minute left: 61 seconds give 2.
      a["remaining_minutes"] = (b.end - now + 59) / 60;
      // Half an hour in with 1000 tokens: 0.5 hours, 2000 tokens per hour, 10000 projected for
      // five hours. The projection is capped below the int64 range because llround has no defined
      // value beyond it.
      const double hours = static_cast<double>(std::max(elapsed, MIN_BURN_SECONDS)) / HOUR_SECONDS;
      const double block_hours = static_cast<double>(BLOCK_SECONDS) / HOUR_SECONDS;
      a["tokens_per_hour"] = static_cast<double>(b.sums.tokens) / hours;
      a["cost_per_hour"] = b.sums.cost / hours;
      // At the rate so far, what the block will have used when it ends.
      a["projected_tokens"] = static_cast<std::int64_t>(std::llround(std::min(
          static_cast<double>(b.sums.tokens) / hours * block_hours, static_cast<double>(INT64_MAX / 2))));
      a["projected_cost"] = b.sums.cost / hours * block_hours;
      a["last_at"] = iso_or_null(b.sums.last, zone);
      active.push_back(std::move(a));
    }
    const WeeklyWindow w = weekly_window(f, limits, now, zone);
    Json row = Json::object();
    row["agent"] = family_name(f);
    row["start"] = iso(w.start, zone);
    row["end"] = iso(w.end, zone);
    row["from_tool"] = w.from_tool;
    // Single records before `kept_from` were not stored, so a window that starts earlier is
    // clipped here and its sums cover the kept days alone.
    put_sums(row, usage.between(f, std::max(w.start, usage.kept_from()), w.end));
    weekly.push_back(std::move(row));
  }
  // Blocks were gathered family by family; this merges them into one timeline, with the enum order
  // deciding between equal starts.
  std::stable_sort(recent.begin(), recent.end(), [](const Block& a, const Block& b) {
    return a.start != b.start ? a.start < b.start : a.family < b.family;
  });
  Json rows = Json::array();
  for (const Block& b : recent) {
    Json row = Json::object();
    row["agent"] = family_name(b.family);
    row["start"] = iso(b.start, zone);
    row["end"] = iso(b.end, zone);
    put_sums(row, b.sums);
    row["active"] = b.active(now);
    row["first_at"] = iso_or_null(b.sums.first, zone);
    row["last_at"] = iso_or_null(b.sums.last, zone);
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["block_hours"] = BLOCK_SECONDS / HOUR_SECONDS;
  out["rows"] = std::move(rows);
  out["active"] = std::move(active);
  out["weekly"] = std::move(weekly);
  return out;
}

}  // namespace vireon::refresher
