#pragma once
// Usage over time windows: 5-hour blocks and weekly windows per agent family, and the account
// limits the tools reported, as the payload's `blocks` and `limits` members.
//
// A block: the records of a family (Claude Code, Codex, all others together) with a known time,
// sorted by time; a block starts at the whole UTC hour of the first record not inside the current
// block and lasts five hours. Whether a record lies inside a block depends only on its hour, so the
// records are folded into hours first and the blocks are made from the hours.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collect/scanners/scanners.hpp"
#include "core/json.hpp"
#include "core/zone.hpp"

namespace vireon::refresher {

using core::Json;

enum class Family : std::uint8_t { claude, codex, other };
constexpr std::size_t FAMILY_COUNT = 3;
Family family_of(std::string_view agent);
// The family's name in the payload: "claude-code", "codex" or "other".
const char* family_name(Family f);

constexpr std::int64_t HOUR_SECONDS = 3600;
constexpr std::int64_t BLOCK_SECONDS = 5 * HOUR_SECONDS;
constexpr std::int64_t WEEK_SECONDS = 7 * 24 * HOUR_SECONDS;
// Blocks that ended longer ago than this are left out of the payload.
constexpr std::int64_t RECENT_BLOCK_SECONDS = 7 * 24 * HOUR_SECONDS;

struct UsageSums {
  std::int64_t tokens = 0;
  double cost = 0;
  std::int64_t requests = 0;
  std::int64_t first = 0, last = 0;  // the earliest and latest record's second
  void add(const UsageSums& o);
};

// Records folded by family and UTC hour; records of the last eight days before `now` are also
// kept one by one, for weekly windows that do not start on a whole hour.
class TimedUsage {
 public:
  explicit TimedUsage(double now);
  TimedUsage(const TimedUsage&) = delete;
  TimedUsage& operator=(const TimedUsage&) = delete;
  // A record's second, total and cost; a record of unknown time (0 or less) is left out.
  void add(std::string_view agent, std::int64_t ts, std::int64_t tokens, double cost);
  // The family's hours (their first second) with their sums, in time order.
  std::vector<std::pair<std::int64_t, UsageSums>> hours(Family f) const;
  // The sums of the family's records in [from, to), which must lie within the kept days.
  UsageSums between(Family f, std::int64_t from, std::int64_t to) const;
  bool any(Family f) const { return !by_hour_[static_cast<std::size_t>(f)].empty(); }
  std::int64_t now() const { return now_; }
  std::int64_t kept_from() const { return kept_from_; }

 private:
  struct Point {
    std::int64_t ts, tokens;
    double cost;
  };
  std::int64_t now_;
  std::int64_t kept_from_;
  std::array<std::unordered_map<std::int64_t, UsageSums>, FAMILY_COUNT> by_hour_;
  std::array<std::vector<Point>, FAMILY_COUNT> recent_;
  // The hour the previous record went to: records mostly come in runs of one session and hour.
  UsageSums* last_slot_ = nullptr;
  std::int64_t last_hour_ = 0;
  std::size_t last_family_ = 0;
};

struct Block {
  Family family = Family::other;
  std::int64_t start = 0, end = 0;
  UsageSums sums;
  bool active(std::int64_t now) const { return start <= now && now < end; }
};

// Every block of one family, in time order.
std::vector<Block> five_hour_blocks(const TimedUsage& usage, Family f);

// The week a family's weekly limit counts: from the tool's reported reset where a current one is
// known (the window of that length that ends at the reset), else the week from Monday 00:00 in
// the display zone (UTC+8 when none is given).
struct WeeklyWindow {
  std::int64_t start = 0, end = 0;
  bool from_tool = false;
};
WeeklyWindow weekly_window(Family f, const std::vector<collect::RateLimit>& limits, std::int64_t now,
                           const core::Zone* zone = nullptr);

// A limit whose reset has passed (or, without a reset time, whose whole window has passed since
// it was reported) no longer tells what is left.
bool limit_expired(const collect::RateLimit& l, std::int64_t now);

// `limits`: [{"agent", "window", "window_minutes", "used_percent", "resets_at", "seen_at",
// "expired"}], times as ISO 8601 in the display zone, UTC+8 when none is given (null when
// unknown).
Json limits_json(const std::vector<collect::RateLimit>& limits, std::int64_t now,
                 const core::Zone* zone = nullptr);

// `blocks`: {"block_hours", "rows": the blocks that ended within the last seven days, "active":
// the open block of each family with its elapsed time, burn rate and projection, "weekly": each
// family's weekly window}.
Json blocks_json(const TimedUsage& usage, const std::vector<collect::RateLimit>& limits,
                 const core::Zone* zone = nullptr);

}  // namespace vireon::refresher
