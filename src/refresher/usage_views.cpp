/*
 * Adds up tokens, cost and requests by local hour and by project as records arrive one at a time,
 * then turns the sums into JSON rows. Each record's texts become small ids, the ids form a key,
 * and a map leads from the key to a slot in a vector, so rows come out in first-seen order. The
 * agent and model names must be handed over before the rows are written. Separate helpers work out
 * the day a record counts on and the day a stored payload calls today.
 */
#include "refresher/usage_views.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/dates.hpp"
#include "core/text.hpp"
#include "refresher/row_builder.hpp"

namespace vireon::refresher {

namespace {

constexpr std::string_view UNKNOWN_PROJECT = "unknown";

// Depends on the order of its inputs, so agent 1 with model 2 and agent 2 with model 1 normally
// hash apart.
std::size_t mix(std::size_t h, std::size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

// Returns a reference, so the fallback is a static string that outlives the call. Rows written
// before set_names has run get this fallback for agent and model.
const std::string& name_of(const std::vector<std::string>& names, std::uint32_t id) {
  static const std::string NONE = "unknown";
  return id < names.size() ? names[id] : NONE;
}

}  // namespace

// The offset is limited to 26 hours either way before the multiplication by 60, so a damaged
// payload cannot overflow it. An offset_minutes of -300 gives -18000 seconds.
std::string payload_today(const Json& payload, double now) {
  std::int64_t offset = core::CST_OFFSET_SECONDS;
  if (payload.is_object()) {
    if (const auto z = payload.find("zone"); z != payload.end() && z->is_object()) {
      if (const auto m = z->find("offset_minutes"); m != z->end() && m->is_number_integer())
        offset = std::clamp<std::int64_t>(m->get<std::int64_t>(), -26 * 60, 26 * 60) * 60;
    }
  }
  return core::zone_day(core::Zone::fixed(offset, ""), static_cast<std::int64_t>(std::floor(now)));
}

// Leaves redated_ empty when the stored days already fit, and day() then reads them straight from
// the records. The records must outlive this object and stay unchanged, because it keeps a
// reference to them and pointers to their dates.
RecordDays::RecordDays(const std::vector<core::R>& records, const core::Zone* zone) : records_(records) {
  if (zone == nullptr || zone->is_default() || records.empty()) return;
  redated_.resize(records.size());
  std::int64_t last_day = 0;
  const std::string* last_text = nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const core::R& r = records[i];
    if (r.ts <= 0) {
      redated_[i] = &r.date;
      continue;
    }
    // Floors instead of truncating, so times before the local epoch land on the right day: ts 3600
    // at UTC-5 is -14400 local seconds, which is day -1, not day 0.
    const std::int64_t day = core::floor_div(r.ts + zone->offset_at(r.ts), core::DAY_SECONDS);
    // Neighbouring records often share a day, which skips the map. The kept pointer stays valid as
    // texts_ grows, since unordered_map does not move its elements on a rehash.
    if (last_text == nullptr || day != last_day) {
      auto [it, fresh] = texts_.try_emplace(day);
      if (fresh) it->second = core::zone_day(*zone, r.ts);
      last_day = day;
      last_text = &it->second;
    }
    redated_[i] = last_text;
  }
}

// An id is the text's position in `texts`: "a", "b", "a" gives 0, 1, 0. The check for an empty
// list matters because `last` starts as an empty view, which an empty first text would match
// before it has an id. `last` points at a map key, which a rehash leaves in place.
std::uint32_t UsageViews::Interned::id(std::string_view text) {
  if (!texts.empty() && text == last) return last_id;
  auto it = ids.find(text);
  if (it == ids.end()) {
    it = ids.emplace(std::string(text), static_cast<std::uint32_t>(texts.size())).first;
    texts.push_back(it->first);
  }
  last = it->first;
  last_id = it->second;
  return last_id;
}

std::size_t UsageViews::KeyHash::operator()(const HourKey& k) const {
  return mix(mix(static_cast<std::size_t>(k.local_hour), k.agent), k.model);
}

std::size_t UsageViews::KeyHash::operator()(const ProjectKey& k) const {
  return mix(mix(mix(k.project, k.day), k.agent), k.model);
}

// A record without a known time is left out of the hours but still counts in its project row.
void UsageViews::add(const core::R& r, std::string_view day, std::uint32_t agent, std::uint32_t model,
                     std::string_view session, double cost) {
  const std::int64_t total = r.total();
  const std::uint32_t day_id = days_.id(day);
  if (r.ts > 0) {
    const HourKey key{core::floor_div(r.ts + zone_.offset_at(r.ts), 3600), agent, model};
    // The slot index starts at 0, so the emptiness check must come before it is used to read the
    // vector.
    if (hours_.empty() || !(hours_[last_hour_slot_].first == key)) {
      // The map stores the index that the new element is about to take, so the push must follow at
      // once whenever the key is fresh.
      auto [it, fresh] = hour_at_.try_emplace(key, hours_.size());
      if (fresh) hours_.emplace_back(key, HourSums{day_id, {}});
      last_hour_slot_ = it->second;
    }
    Sums& s = hours_[last_hour_slot_].second.sums;
    s.tokens = core::add_sat(s.tokens, total);
    s.cost += cost;
    s.requests += 1;
  }

  const std::string_view project = r.project.empty() ? UNKNOWN_PROJECT : std::string_view(r.project);
  const ProjectKey key{projects_names_.id(project), day_id, agent, model};
  if (projects_.empty() || !(projects_[last_project_slot_].first == key)) {
    auto [it, fresh] = project_at_.try_emplace(key, projects_.size());
    if (fresh) projects_.emplace_back(key, ProjectSums{});
    last_project_slot_ = it->second;
  }
  ProjectSums& p = projects_[last_project_slot_].second;
  p.sums.tokens = core::add_sat(p.sums.tokens, total);
  p.sums.cost += cost;
  p.sums.requests += 1;
  const std::uint32_t session_id = sessions_.id(session);
  // Drops only repeats that directly follow each other: sessions 1, 1, 2, 1 are kept as 1, 2, 1,
  // and projects_json removes the rest.
  if (p.sessions.empty() || p.sessions.back() != session_id) p.sessions.push_back(session_id);
  if (r.ts > p.last) p.last = r.ts;
}

Json UsageViews::hours_json() const {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(hours_.size());
  for (const auto& [k, h] : hours_) {
    // Local hour -1 gives day -1, hour 23 and weekday 2, a Wednesday. The second addition of 7
    // keeps the weekday from going negative for days before the epoch.
    const std::int64_t days = core::floor_div(k.local_hour, 24);
    // 1970-01-01 was a Thursday (3 counting from Monday as 0).
    out.push_back(RowBuilder(8)
                      .put("date", days_.texts[h.day])
                      .put("hour", static_cast<int>(k.local_hour - days * 24))
                      .put("weekday", static_cast<int>(((days + 3) % 7 + 7) % 7))
                      .put("agent", name_of(agent_names_, k.agent))
                      .put("model", name_of(model_names_, k.model))
                      .put("tokens", h.sums.tokens)
                      .put("cost", h.sums.cost)
                      .put("requests", h.sums.requests)
                      .take());
  }
  return out;
}

Json UsageViews::projects_json() const {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(projects_.size());
  for (const auto& [k, p] : projects_) {
    // Works on a copy because the method is const. Sorting brings equal ids together for unique,
    // and leaves the session keys in the order they were first seen.
    std::vector<std::uint32_t> ids = p.sessions;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    Json sessions = Json::array();
    for (const std::uint32_t id : ids) sessions.push_back(sessions_.texts[id]);
    out.push_back(RowBuilder(9)
                      .put("project", projects_names_.texts[k.project])
                      .put("date", days_.texts[k.day])
                      .put("agent", name_of(agent_names_, k.agent))
                      .put("model", name_of(model_names_, k.model))
                      .put("tokens", p.sums.tokens)
                      .put("cost", p.sums.cost)
                      .put("requests", p.sums.requests)
                      .put("sessions", std::move(sessions))
                      .put("last_active", p.last > 0
                                              ? Json(core::zone_iso(zone_, static_cast<double>(p.last)))
                                              : Json(nullptr))
                      .take());
  }
  return out;
}

Json UsageViews::zone_json(double now) const {
  Json z = Json::object();
  z["setting"] = zone_.setting();
  z["name"] = zone_.name();
  // Taken at `now`, so a zone with summer time reports the offset in force at that moment;
  // payload_today reads this member back.
  z["offset_minutes"] = zone_.offset_at(static_cast<std::int64_t>(now)) / 60;
  return z;
}

}  // namespace vireon::refresher
