#include "refresher/aggregate.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/text.hpp"
#include "refresher/clock.hpp"

namespace vireon::refresher {

namespace {

constexpr std::string_view UNKNOWN = "unknown";

struct Cell {
  std::string date, agent, model, session;
  std::int64_t tokens = 0;
  double cost = 0;
  std::int64_t requests = 0;
  std::int64_t inp = 0, out = 0, cr = 0, cw = 0, think = 0;
  std::int64_t priced = 0, unpriced = 0;
};

struct ModelInfo {
  bool has_price = false;
  bool plan = false;
};

struct Total {
  std::string name;
  std::int64_t tokens = 0;
  double cost = 0;
  std::int64_t requests = 0;
};

// The first 12 code points of the session id; "unknown" for a record without one.
std::string session_prefix(const std::string& session) {
  if (session.empty()) return std::string(UNKNOWN);
  if (session.size() <= SESSION_PREFIX_CHARS) return session;
  bool ascii = true;
  for (std::size_t i = 0; i < SESSION_PREFIX_CHARS; ++i) {
    if (static_cast<unsigned char>(session[i]) >= 0x80) {
      ascii = false;
      break;
    }
  }
  return ascii ? session.substr(0, SESSION_PREFIX_CHARS) : core::cut_chars(session, SESSION_PREFIX_CHARS);
}

// Totals per name in order of first appearance, then a stable sort by tokens, high to low.
template <typename NameOf>
Json totals(const std::vector<Cell>& cells, NameOf name_of) {
  std::vector<Total> list;
  std::unordered_map<std::string_view, std::size_t> index;
  for (const Cell& c : cells) {
    const std::string& name = name_of(c);
    auto [it, fresh] = index.try_emplace(name, list.size());
    if (fresh) list.push_back(Total{name, 0, 0, 0});
    Total& t = list[it->second];
    t.tokens += c.tokens;
    t.cost += c.cost;
    t.requests += c.requests;
  }
  std::stable_sort(list.begin(), list.end(), [](const Total& a, const Total& b) { return a.tokens > b.tokens; });
  Json out = Json::array();
  for (const Total& t : list) {
    Json row = Json::object();
    row["name"] = t.name;
    row["tokens"] = t.tokens;
    row["cost"] = t.cost;
    row["requests"] = t.requests;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

Json coverage(const std::map<std::string, std::string>& notes, const NameMap* names) {
  // std::map iterates by key in byte order, which is the order by character codes for UTF-8.
  Json out = Json::array();
  for (const auto& [id, note] : notes) {
    Json entry = Json::object();
    entry["id"] = id;
    std::string name = id;
    if (names != nullptr) {
      if (auto it = names->find(id); it != names->end() && !it->second.empty()) name = it->second;
    }
    entry["name"] = std::move(name);
    entry["note"] = note;
    out.push_back(std::move(entry));
  }
  return out;
}

Json aggregate(const AggregateInput& in, const Pricing& pricing) {
  static const std::vector<R> NO_RECORDS;
  static const std::vector<ScanError> NO_ERRORS;
  const std::vector<R>& records = in.records != nullptr ? *in.records : NO_RECORDS;
  const std::vector<ScanError>& errors = in.errors != nullptr ? *in.errors : NO_ERRORS;

  std::vector<Cell> cells;
  std::unordered_map<std::string, std::size_t> cell_index;
  cell_index.reserve(1024);
  std::unordered_map<std::string, ModelInfo> models;
  std::set<std::string> plan_models;

  std::int64_t all_tokens = 0, all_requests = 0;
  std::int64_t sum_inp = 0, sum_cw = 0, sum_cr = 0;
  std::int64_t unpriced_tokens = 0, unpriced_requests = 0, plan_tokens = 0;

  std::string key;
  for (const R& r : records) {
    auto mit = models.find(r.model);
    if (mit == models.end()) {
      ModelInfo info;
      info.plan = pricing.is_plan(r.model);
      info.has_price = pricing.has_price(r.model);
      mit = models.emplace(r.model, info).first;
    }
    const ModelInfo& info = mit->second;
    const std::int64_t total = r.total();

    double cost = 0;
    if (info.plan) {
      plan_models.insert(r.model);
      plan_tokens += total;
    } else if (auto c = pricing.cost(r.model, r.inp, r.cw, r.cr, r.out)) {
      cost = *c;
    } else {
      unpriced_tokens += total;
      unpriced_requests += 1;
    }

    std::string session = session_prefix(r.session);
    key.clear();
    key.append(r.date).push_back('\0');
    key.append(r.agent).push_back('\0');
    key.append(r.model).push_back('\0');
    key.append(session);
    auto [it, fresh] = cell_index.try_emplace(key, cells.size());
    if (fresh) {
      Cell c;
      c.date = r.date;
      c.agent = r.agent;
      c.model = r.model;
      c.session = std::move(session);
      cells.push_back(std::move(c));
    }
    Cell& c = cells[it->second];
    c.tokens += total;
    c.cost += cost;
    c.requests += 1;
    c.inp += r.inp;
    c.out += r.out;
    c.cr += r.cr;
    c.cw += r.cw;
    c.think += r.think;
    if (!info.has_price || info.plan) {
      c.unpriced += 1;
    } else {
      c.priced += 1;
    }

    all_tokens += total;
    all_requests += 1;
    sum_inp += r.inp;
    sum_cw += r.cw;
    sum_cr += r.cr;
  }

  Json matrix = Json::array();
  const std::string* min_date = nullptr;
  const std::string* max_date = nullptr;
  double cost_usd = 0;
  for (const Cell& c : cells) {
    Json row = Json::object();
    row["date"] = c.date;
    row["agent"] = c.agent;
    row["model"] = c.model;
    row["session"] = c.session;
    row["tokens"] = c.tokens;
    row["cost"] = c.cost;
    row["requests"] = c.requests;
    row["inp"] = c.inp;
    row["out"] = c.out;
    row["cr"] = c.cr;
    row["cw"] = c.cw;
    row["think"] = c.think;
    row["priced"] = c.priced;
    row["unpriced"] = c.unpriced;
    matrix.push_back(std::move(row));
    cost_usd += c.cost;
    if (c.date != UNKNOWN) {
      if (min_date == nullptr || c.date < *min_date) min_date = &c.date;
      if (max_date == nullptr || c.date > *max_date) max_date = &c.date;
    }
  }

  Json payload = Json::object();
  payload["generated_at"] = cst_iso(in.now);
  payload["cny_rate"] = in.cny_rate;
  Json range = Json::object();
  range["min"] = min_date != nullptr ? Json(*min_date) : Json(nullptr);
  range["max"] = max_date != nullptr ? Json(*max_date) : Json(nullptr);
  payload["range"] = std::move(range);
  payload["matrix"] = std::move(matrix);
  payload["agents"] = totals(cells, [](const Cell& c) -> const std::string& { return c.agent; });
  payload["models"] = totals(cells, [](const Cell& c) -> const std::string& { return c.model; });

  Json kpi = Json::object();
  kpi["tokens"] = all_tokens;
  kpi["requests"] = all_requests;
  kpi["cost_usd"] = cost_usd;
  const std::int64_t cache_base = std::max<std::int64_t>(1, sum_inp + sum_cw + sum_cr);
  kpi["cache_rate"] = static_cast<double>(sum_cr) / static_cast<double>(cache_base);
  kpi["unpriced_tokens"] = unpriced_tokens;
  kpi["unpriced_requests"] = unpriced_requests;
  kpi["plan_tokens"] = plan_tokens;
  kpi["plan_models"] = Json(std::vector<std::string>(plan_models.begin(), plan_models.end()));
  payload["kpi_all"] = std::move(kpi);

  Json notes = Json::object();
  for (const auto& [k, v] : in.skip_notes) notes[k] = v;
  payload["source_notes"] = std::move(notes);
  payload["coverage"] = coverage(in.skip_notes, in.names);

  Json errs = Json::array();
  for (const ScanError& e : errors) {
    Json entry = Json::object();
    entry["agent"] = e.agent;
    entry["error"] = e.error;
    errs.push_back(std::move(entry));
  }
  payload["scan_errors"] = std::move(errs);
  return payload;
}

}  // namespace vireon::refresher
