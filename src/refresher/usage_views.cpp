#include "refresher/usage_views.hpp"

#include <functional>

#include "core/dates.hpp"
#include "core/text.hpp"

namespace vireon::refresher {

namespace {

constexpr std::string_view UNKNOWN_PROJECT = "unknown";

std::size_t mix(std::size_t h, std::size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

const std::string& name_of(const std::vector<std::string>& names, std::uint32_t id) {
  static const std::string NONE = "unknown";
  return id < names.size() ? names[id] : NONE;
}

}  // namespace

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
    const std::int64_t day = core::floor_div(r.ts + zone->offset_at(r.ts), core::DAY_SECONDS);
    if (last_text == nullptr || day != last_day) {
      auto [it, fresh] = texts_.try_emplace(day);
      if (fresh) it->second = core::zone_day(*zone, r.ts);
      last_day = day;
      last_text = &it->second;
    }
    redated_[i] = last_text;
  }
}

std::size_t UsageViews::KeyHash::operator()(const HourKey& k) const {
  std::size_t h = std::hash<std::string>{}(k.date);
  h = mix(h, k.agent);
  h = mix(h, k.model);
  return mix(h, static_cast<std::size_t>(k.hour));
}

std::size_t UsageViews::KeyHash::operator()(const ProjectKey& k) const {
  std::size_t h = std::hash<std::string>{}(k.project);
  h = mix(h, std::hash<std::string>{}(k.date));
  h = mix(h, k.agent);
  return mix(h, k.model);
}

void UsageViews::add(const core::R& r, std::string_view day, std::uint32_t agent, std::uint32_t model,
                     std::string_view session, double cost) {
  const std::int64_t total = r.total();
  if (r.ts > 0) {
    const std::int64_t local = r.ts + zone_.offset_at(r.ts);
    const std::int64_t local_hour = core::floor_div(local, 3600);
    const HourKey* last = hours_.empty() ? nullptr : &hours_[last_hour_slot_].first;
    const bool same = last != nullptr && local_hour == last_local_hour_ && last->agent == agent &&
                      last->model == model && last->date == day;
    if (!same) {
      const std::int64_t days = core::floor_div(local, core::DAY_SECONDS);
      HourKey key{std::string(day), agent, model, static_cast<int>(local_hour - days * 24),
                  static_cast<int>(((days + 3) % 7 + 7) % 7)};
      auto [it, fresh] = hour_at_.try_emplace(key, hours_.size());
      if (fresh) hours_.emplace_back(std::move(key), Sums{});
      last_hour_slot_ = it->second;
      last_local_hour_ = local_hour;
    }
    Sums& s = hours_[last_hour_slot_].second;
    s.tokens = core::add_sat(s.tokens, total);
    s.cost += cost;
    s.requests += 1;
  }

  const std::string_view project = r.project.empty() ? UNKNOWN_PROJECT : std::string_view(r.project);
  const ProjectKey* lastp = projects_.empty() ? nullptr : &projects_[last_project_slot_].first;
  const bool same_project = lastp != nullptr && lastp->agent == agent && lastp->model == model &&
                            lastp->project == project && lastp->date == day;
  if (!same_project) {
    ProjectKey key{std::string(project), std::string(day), agent, model};
    auto [it, fresh] = project_at_.try_emplace(key, projects_.size());
    if (fresh) projects_.emplace_back(std::move(key), ProjectSums{});
    last_project_slot_ = it->second;
  }
  ProjectSums& p = projects_[last_project_slot_].second;
  p.sums.tokens = core::add_sat(p.sums.tokens, total);
  p.sums.cost += cost;
  p.sums.requests += 1;
  if (p.sessions.empty() || *p.sessions.rbegin() != session) p.sessions.emplace(session);
  if (r.ts > p.last) p.last = r.ts;
}

Json UsageViews::hours_json() const {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(hours_.size());
  for (const auto& [k, s] : hours_) {
    Json row = Json::object();
    row["date"] = k.date;
    row["hour"] = k.hour;
    row["weekday"] = k.weekday;
    row["agent"] = name_of(agent_names_, k.agent);
    row["model"] = name_of(model_names_, k.model);
    row["tokens"] = s.tokens;
    row["cost"] = s.cost;
    row["requests"] = s.requests;
    out.push_back(std::move(row));
  }
  return out;
}

Json UsageViews::projects_json() const {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(projects_.size());
  for (const auto& [k, p] : projects_) {
    Json row = Json::object();
    row["project"] = k.project;
    row["date"] = k.date;
    row["agent"] = name_of(agent_names_, k.agent);
    row["model"] = name_of(model_names_, k.model);
    row["tokens"] = p.sums.tokens;
    row["cost"] = p.sums.cost;
    row["requests"] = p.sums.requests;
    row["sessions"] = Json(std::vector<std::string>(p.sessions.begin(), p.sessions.end()));
    row["last_active"] =
        p.last > 0 ? Json(core::zone_iso(zone_, static_cast<double>(p.last))) : Json(nullptr);
    out.push_back(std::move(row));
  }
  return out;
}

Json UsageViews::zone_json(double now) const {
  Json z = Json::object();
  z["setting"] = zone_.setting();
  z["name"] = zone_.name();
  z["offset_minutes"] = zone_.offset_at(static_cast<std::int64_t>(now)) / 60;
  return z;
}

}  // namespace vireon::refresher
