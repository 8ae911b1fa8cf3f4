#pragma once
// The summary payload: usage records priced and folded into cells keyed by date, agent, model and
// session prefix, with per-agent and per-model totals, headline figures, notes and scan errors.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/money.hpp"
#include "core/record.hpp"
#include "core/zone.hpp"

namespace vireon::refresher {

using core::JobError;
using core::Json;
using core::R;

using core::CNY_RATE;
constexpr std::size_t SESSION_PREFIX_CHARS = 12;

// What the aggregation asks of the pricing component. `has_price` and `is_plan` depend only on the
// model name (the price index never changes once built); `cost` is asked once per non-plan record
// because it keeps hit statistics, and prices the record at its time, input size and cache-write
// lifetimes. `list_value`, when set, is what a plan record would cost at list price.
struct Pricing {
  std::function<bool(const std::string& model)> has_price;
  std::function<std::optional<double>(const R& r)> cost;
  std::function<bool(const std::string& model)> is_plan;
  std::function<std::optional<double>(const R& r)> list_value;
};

class TimedUsage;
class UsageViews;

// Source key -> display name, for the coverage list; ids without an entry show themselves.
using NameMap = std::map<std::string, std::string>;

struct AggregateInput {
  const std::vector<R>* records = nullptr;
  const std::vector<JobError>* errors = nullptr;
  std::map<std::string, std::string> skip_notes;  // a consistent copy of the collection's notes
  const NameMap* names = nullptr;                 // may be null: coverage then shows ids
  const NameMap* agent_names = nullptr;           // agent id -> display name; may be null
  double cny_rate = CNY_RATE;
  double now = 0;               // wall-clock seconds, for `generated_at`
  TimedUsage* timed = nullptr;  // when set, receives every record's time, total and cost
  // When both are set: the device of each record (a position in `device_ids`), kept apart in the
  // cells, and every matrix row ends with its `device` id.
  const std::vector<std::uint32_t>* device_of = nullptr;
  const std::vector<std::string>* device_ids = nullptr;
  // The display zone of days and `generated_at`; null: UTC+8, the records' stored days. In
  // another zone a record of known time is counted on its day there.
  const core::Zone* zone = nullptr;
  UsageViews* views = nullptr;  // when set, receives every record with its day, cell and cost
};

// The payload without `cache_stats`, `partial` and `progress`.
Json aggregate(const AggregateInput& in, const Pricing& pricing);

// One entry per note: `id`, `name` (from `names`, else the id) and `note`, sorted by id.
Json coverage(const std::map<std::string, std::string>& notes, const NameMap* names);

}  // namespace vireon::refresher
