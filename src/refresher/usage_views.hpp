#pragma once
// The payload's `zone`, `hours` and `projects` members: usage by local hour and by project, in
// rows the page filters by date, agent and model as it does the matrix.
//
// `hours`: [{"date", "hour" (0..23), "weekday" (0 Monday .. 6 Sunday), "agent", "model", "tokens",
// "cost", "requests"}] of the records with a known time, by their day and hour in the display zone.
// `projects`: [{"project" ("unknown" when the record names none), "date", "agent", "model",
// "tokens", "cost", "requests", "sessions" (the session keys of the matrix), "last_active" (ISO
// 8601 or null)}]; every record counts, so the rows' tokens sum to the matrix's.
// `zone`: {"setting", "name", "offset_minutes" (now)}: the zone that built the payload.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/zone.hpp"

namespace vireon::refresher {

using core::Json;

// Today (YYYY-MM-DD) at `now` in the zone that built `payload` (its `zone` member's offset; UTC+8
// for a payload without one): the day its matrix rows of today carry.
std::string payload_today(const Json& payload, double now);

// The day each record is counted on: its stored day (worked out in UTC+8 when it was read), or,
// in another display zone, the day of its time there where its time is known.
class RecordDays {
 public:
  RecordDays(const std::vector<core::R>& records, const core::Zone* zone);
  const std::string& day(std::size_t i) const { return redated_.empty() ? records_[i].date : *redated_[i]; }

 private:
  const std::vector<core::R>& records_;
  std::vector<const std::string*> redated_;
  std::unordered_map<std::int64_t, std::string> texts_;  // local day number -> its text
};

class UsageViews {
 public:
  explicit UsageViews(const core::Zone& zone) : zone_(zone) {}
  UsageViews(const UsageViews&) = delete;
  UsageViews& operator=(const UsageViews&) = delete;

  // One record with the day it was counted on in the matrix, its agent and model ids (interned
  // by the caller, whose name lists `set_names` hands in after the last record), its session key and
  // cost.
  void add(const core::R& r, std::string_view day, std::uint32_t agent, std::uint32_t model,
           std::string_view session, double cost);
  void set_names(std::vector<std::string> agents, std::vector<std::string> models) {
    agent_names_ = std::move(agents);
    model_names_ = std::move(models);
  }

  Json hours_json() const;
  Json projects_json() const;
  Json zone_json(double now) const;
  const core::Zone& zone() const { return zone_; }

 private:
  // Texts are interned once and keys are made of their ids: a key lookup then hashes a few
  // numbers instead of strings.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view t) const { return std::hash<std::string_view>{}(t); }
  };
  struct Interned {
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> ids;
    std::vector<std::string> texts;
    std::string_view last;
    std::uint32_t last_id = 0;
    std::uint32_t id(std::string_view text);
  };
  struct HourKey {
    std::int64_t local_hour;  // hours since the epoch in the zone's local time
    std::uint32_t agent, model;
    bool operator==(const HourKey&) const = default;
  };
  struct ProjectKey {
    std::uint32_t project, day, agent, model;
    bool operator==(const ProjectKey&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const HourKey& k) const;
    std::size_t operator()(const ProjectKey& k) const;
  };
  struct Sums {
    std::int64_t tokens = 0;
    double cost = 0;
    std::int64_t requests = 0;
  };
  struct HourSums {
    std::uint32_t day = 0;  // the matrix day of the hour's first record
    Sums sums;
  };
  struct ProjectSums {
    Sums sums;
    std::vector<std::uint32_t> sessions;  // interned; repeats are dropped when written
    std::int64_t last = 0;
  };

  const core::Zone& zone_;
  std::vector<std::string> agent_names_, model_names_;
  Interned days_, projects_names_, sessions_;
  std::vector<std::pair<HourKey, HourSums>> hours_;
  std::unordered_map<HourKey, std::size_t, KeyHash> hour_at_;
  std::vector<std::pair<ProjectKey, ProjectSums>> projects_;
  std::unordered_map<ProjectKey, std::size_t, KeyHash> project_at_;
  // The last record's hour and project slots: records mostly come in runs of one session.
  std::size_t last_hour_slot_ = 0, last_project_slot_ = 0;
};

}  // namespace vireon::refresher
