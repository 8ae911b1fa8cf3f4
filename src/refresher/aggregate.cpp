#include "refresher/aggregate.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "refresher/blocks.hpp"
#include "refresher/row_builder.hpp"
#include "refresher/usage_views.hpp"

namespace vireon::refresher {

namespace {

using core::add_sat;
using core::cst_iso;

constexpr std::string_view UNKNOWN = "unknown";

// Every member a payload can get: the eleven made here, then `cache_stats`, `pricing`, `places`,
// `limits`, `blocks`, `zone`, `hours`, `projects`, `devices` and `history` of a full build or
// `partial` and `progress` of a partial one.
constexpr std::size_t PAYLOAD_MEMBERS = 22;

struct Sums {
  std::int64_t tokens = 0;
  double cost = 0;
  std::int64_t requests = 0;
  std::int64_t inp = 0, out = 0, cr = 0, cw = 0, think = 0;
  std::int64_t priced = 0, unpriced = 0;
  double plan_value = 0;  // plan records at list price
  bool plan_valued = false;
  // The tools' own costs of the records that carry one; `has_tool_cost` when any does.
  double tool_cost = 0;
  bool has_tool_cost = false;
};

// One matrix cell: its key (agent and model as interned ids) and its sums, side by side so that
// adding a record touches one place.
struct Cell {
  std::string date;
  std::string session;
  std::uint32_t agent = 0;
  std::uint32_t model = 0;
  Sums sums;
  std::uint32_t device = 0;
};

struct ModelInfo {
  std::uint32_t id = 0;
  bool has_price = false;
  bool plan = false;
};

struct Total {
  std::uint32_t id = 0;
  std::int64_t tokens = 0;
  double cost = 0;
  std::int64_t requests = 0;
};

// The first 12 code points of the session id; "unknown" for a record without one. ASCII ids (the
// usual case) are viewed in place; others are cut into `scratch`.
std::string_view session_prefix(const std::string& session, std::string& scratch) {
  if (session.empty()) return UNKNOWN;
  if (session.size() <= SESSION_PREFIX_CHARS) return session;
  for (std::size_t i = 0; i < SESSION_PREFIX_CHARS; ++i) {
    if (static_cast<unsigned char>(session[i]) >= 0x80) {
      scratch = core::cut_chars(session, SESSION_PREFIX_CHARS);
      return scratch;
    }
  }
  return std::string_view(session).substr(0, SESSION_PREFIX_CHARS);
}

// Open-addressing index from a cell key to its position in `cells`: one flat array of hashes and
// positions, so a lookup costs one probe and one key comparison instead of walking heap nodes.
class CellIndex {
 public:
  explicit CellIndex(const std::vector<Cell>& cells) : cells_(cells), slots_(1024) {}

  // The key's hash over its texts alone, so it can be worked out ahead of the lookups.
  static std::uint64_t hash(std::string_view date, std::string_view agent, std::string_view model,
                            std::string_view session) {
    constexpr std::uint64_t MIX = 0x9e3779b97f4a7c15ull;
    std::uint64_t h = std::hash<std::string_view>{}(date);
    for (std::string_view part : {session, agent, model}) {
      h ^= std::hash<std::string_view>{}(part) + MIX + (h << 6) + (h >> 2);
    }
    return h ^ (h >> 31);
  }

  // Hints for a lookup that comes later: the slot of `h`, and the cell that slot names.
  void prefetch_slot(std::uint64_t h) const { __builtin_prefetch(&slots_[h & (slots_.size() - 1)]); }
  void prefetch_cell(std::uint64_t h) const {
    const std::uint32_t pos = slots_[h & (slots_.size() - 1)].pos;
    if (pos < cells_.size()) __builtin_prefetch(cells_.data() + pos);
  }

  // The position of the key, or NPOS; `slot` receives where it would be inserted.
  std::size_t find(std::uint64_t h, std::string_view date, std::uint32_t agent, std::uint32_t model,
                   std::string_view session, std::uint32_t device, std::size_t& slot) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.pos == EMPTY) {
        slot = i;
        return NPOS;
      }
      if (s.hash == h) {
        const Cell& c = cells_[s.pos];
        if (c.agent == agent && c.model == model && c.device == device && c.session == session &&
            c.date == date)
          return s.pos;
      }
    }
  }

  void insert(std::size_t slot, std::uint64_t h, std::size_t pos) {
    slots_[slot] = Slot{h, static_cast<std::uint32_t>(pos)};
    if (++used_ * 2 > slots_.size()) grow();
  }

  static constexpr std::size_t NPOS = static_cast<std::size_t>(-1);

 private:
  static constexpr std::uint32_t EMPTY = 0xffffffffu;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t pos = EMPTY;
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.pos == EMPTY) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].pos != EMPTY) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  const std::vector<Cell>& cells_;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// Totals per agent or model in order of first appearance in the matrix, then a stable sort by
// tokens, high to low.
template <typename IdOf>
Json totals(const std::vector<Cell>& cells, const std::vector<std::string>& names, IdOf id_of) {
  std::vector<Total> list;
  std::vector<std::size_t> at(names.size(), CellIndex::NPOS);
  for (const Cell& c : cells) {
    const std::uint32_t id = id_of(c);
    if (at[id] == CellIndex::NPOS) {
      at[id] = list.size();
      list.push_back(Total{id, 0, 0, 0});
    }
    Total& t = list[at[id]];
    t.tokens = add_sat(t.tokens, c.sums.tokens);
    t.cost += c.sums.cost;
    t.requests = add_sat(t.requests, c.sums.requests);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Total& a, const Total& b) { return a.tokens > b.tokens; });
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(list.size());
  for (const Total& t : list) {
    out.push_back(RowBuilder(4)
                      .put("name", names[t.id])
                      .put("tokens", t.tokens)
                      .put("cost", t.cost)
                      .put("requests", t.requests)
                      .take());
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

// Sessions of one day and agent whose different ids share their first 12 characters (Codex's ids
// begin with the date and time they started) would fold into one row: those ids are kept whole.
// Groups are told apart by the hash of (date, agent, prefix), ids by their own hash.
std::uint64_t prefix_group(const R& r, const std::string& day, std::string& scratch) {
  return CellIndex::hash(day, r.agent, {}, session_prefix(r.session, scratch));
}

std::unordered_set<std::uint64_t> colliding_prefixes(const std::vector<R>& records, const RecordDays& days) {
  std::unordered_map<std::uint64_t, std::uint64_t> first_id;
  std::unordered_set<std::uint64_t> colliding;
  std::string scratch;
  const R* prev = nullptr;
  const std::string* prev_day = nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const R& r = records[i];
    const std::string& day = days.day(i);
    // Only ids longer than a prefix can share one with another id; a run of one session is one id.
    const bool skip =
        r.session.size() <= SESSION_PREFIX_CHARS ||
        (prev != nullptr && prev->session == r.session && *prev_day == day && prev->agent == r.agent);
    prev = &r;
    prev_day = &day;
    if (skip) continue;
    const std::uint64_t id = std::hash<std::string_view>{}(r.session);
    auto [it, fresh] = first_id.try_emplace(prefix_group(r, day, scratch), id);
    if (!fresh && it->second != id) colliding.insert(it->first);
  }
  return colliding;
}

namespace {

// Each record's device, a position in the device ids: 0 for every record unless both lists are set
// and the positions cover the records; then cells keep devices apart and rows name theirs.
class RecordDevices {
 public:
  RecordDevices(const AggregateInput& in, std::size_t records)
      : of_(in.device_of != nullptr && in.device_ids != nullptr && in.device_of->size() == records
                ? in.device_of
                : nullptr),
        ids_(in.device_ids) {}
  bool on() const noexcept { return of_ != nullptr; }
  std::uint32_t operator()(std::size_t i) const noexcept { return of_ != nullptr ? (*of_)[i] : 0; }
  const std::string& id(std::uint32_t device) const { return (*ids_)[device]; }

 private:
  const std::vector<std::uint32_t>* of_;
  const std::vector<std::string>* ids_;
};

// What folding the records yields: the cells with their interned agent and model names, and the
// whole-payload sums the headline figures are made from.
struct Folded {
  std::vector<Cell> cells;
  std::unordered_map<std::string, ModelInfo> models;
  std::vector<std::string> model_names;
  std::unordered_map<std::string, std::uint32_t> agents;
  std::vector<std::string> agent_names;
  std::set<std::string> plan_models;

  std::int64_t all_tokens = 0, all_requests = 0;
  std::int64_t sum_inp = 0, sum_cw = 0, sum_cr = 0;
  std::int64_t unpriced_tokens = 0, unpriced_requests = 0, plan_tokens = 0;
  double plan_value = 0;
};

// A record's session in the matrix: its prefix, or its whole id where prefixes collide.
class SessionKeys {
 public:
  SessionKeys(const std::vector<R>& records, const RecordDays& days)
      : colliding_(colliding_prefixes(records, days)) {}
  std::string_view operator()(const R& r, const std::string& day) {
    if (colliding_.empty() || r.session.size() <= SESSION_PREFIX_CHARS)
      return session_prefix(r.session, scratch_);
    const bool whole = colliding_.count(prefix_group(r, day, scratch_)) != 0;
    return whole ? std::string_view(r.session) : session_prefix(r.session, scratch_);
  }

 private:
  std::unordered_set<std::uint64_t> colliding_;
  std::string scratch_;
};

// Each record's cell-key hash, and whether it continues its predecessor's cell.
struct CellHashes {
  std::vector<std::uint64_t> hashes;
  std::vector<std::uint8_t> continues;
};

// The cell keys' hashes first: with them known ahead, the lookups of later records are hinted to
// the memory system while earlier ones are added, which matters when records come in no particular
// cell order. A record that continues its predecessor's cell (same date, agent, model and session:
// records of one session mostly come in runs) needs no lookup at all.
CellHashes cell_hashes(const std::vector<R>& records, const RecordDays& days, SessionKeys& session_key,
                       const RecordDevices& device_of) {
  CellHashes out;
  out.hashes.resize(records.size());
  out.continues.assign(records.size(), 0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const R& r = records[i];
    if (i > 0) {
      const R& p = records[i - 1];
      if (p.model == r.model && p.agent == r.agent && p.session == r.session &&
          days.day(i - 1) == days.day(i) && device_of(i) == device_of(i - 1)) {
        out.hashes[i] = out.hashes[i - 1];
        out.continues[i] = 1;
        continue;
      }
    }
    out.hashes[i] = CellIndex::hash(days.day(i), r.agent, r.model, session_key(r, days.day(i))) +
                    device_of(i) * 0x9e3779b97f4a7c15ull;
  }
  return out;
}

// The model's interned entry, made (with its price facts) on first sight.
const ModelInfo& intern_model(Folded& f, const std::string& model, const Pricing& pricing) {
  auto it = f.models.find(model);
  if (it == f.models.end()) {
    ModelInfo fresh;
    fresh.id = static_cast<std::uint32_t>(f.model_names.size());
    fresh.plan = pricing.is_plan(model);
    fresh.has_price = pricing.has_price(model);
    f.model_names.push_back(model);
    if (fresh.plan) f.plan_models.insert(model);
    it = f.models.emplace(model, fresh).first;
  }
  return it->second;
}

std::uint32_t intern_agent(Folded& f, const std::string& agent) {
  auto [it, fresh] = f.agents.try_emplace(agent, static_cast<std::uint32_t>(f.agent_names.size()));
  if (fresh) f.agent_names.push_back(agent);
  return it->second;
}

// Prices one record and adds it to its cell and to the whole-payload sums; returns its cost.
double add_record(Folded& f, Cell& cell, const R& r, const ModelInfo& info, const Pricing& pricing) {
  const std::int64_t total = r.total();
  double cost = 0;
  if (info.plan) {
    f.plan_tokens = add_sat(f.plan_tokens, total);
    if (info.has_price && pricing.list_value) {
      if (auto v = pricing.list_value(r)) {
        cell.sums.plan_value += *v;
        cell.sums.plan_valued = true;
        f.plan_value += *v;
      }
    }
  } else if (auto c = pricing.cost(r)) {
    cost = *c;
  } else {
    f.unpriced_tokens = add_sat(f.unpriced_tokens, total);
    f.unpriced_requests += 1;
  }

  Sums& c = cell.sums;
  c.tokens = add_sat(c.tokens, total);
  c.cost += cost;
  c.requests += 1;
  c.inp = add_sat(c.inp, r.inp);
  c.out = add_sat(c.out, r.out);
  c.cr = add_sat(c.cr, r.cr);
  c.cw = add_sat(c.cw, r.cw);
  c.think = add_sat(c.think, r.think);
  if (r.tool_cost) {
    c.tool_cost += *r.tool_cost;
    c.has_tool_cost = true;
  }
  if (!info.has_price || info.plan) {
    c.unpriced += 1;
  } else {
    c.priced += 1;
  }

  f.all_tokens = add_sat(f.all_tokens, total);
  f.all_requests += 1;
  f.sum_inp = add_sat(f.sum_inp, r.inp);
  f.sum_cw = add_sat(f.sum_cw, r.cw);
  f.sum_cr = add_sat(f.sum_cr, r.cr);
  return cost;
}

// Every record priced and folded into its cell, in the order the cells first appear.
Folded fold_records(const std::vector<R>& records, const RecordDays& days, const RecordDevices& device_of,
                    const Pricing& pricing, TimedUsage* timed, UsageViews* views) {
  Folded f;
  CellIndex cell_index(f.cells);
  SessionKeys session_key(records, days);
  const CellHashes keyed = cell_hashes(records, days, session_key, device_of);
  constexpr std::size_t SLOT_AHEAD = 16;  // records between the slot hint and the lookup
  constexpr std::size_t CELL_AHEAD = 8;   // records between the cell hint and the lookup

  const R* prev = nullptr;
  const ModelInfo* info = nullptr;
  std::uint32_t agent = 0;
  std::size_t cell = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const R& r = records[i];
    const std::string& day = days.day(i);
    if (keyed.continues[i] == 0) {
      if (i + SLOT_AHEAD < records.size()) cell_index.prefetch_slot(keyed.hashes[i + SLOT_AHEAD]);
      if (i + CELL_AHEAD < records.size()) cell_index.prefetch_cell(keyed.hashes[i + CELL_AHEAD]);
      if (prev == nullptr || prev->model != r.model) info = &intern_model(f, r.model, pricing);
      if (prev == nullptr || prev->agent != r.agent) agent = intern_agent(f, r.agent);
      const std::string_view session = session_key(r, day);
      std::size_t slot = 0;
      cell = cell_index.find(keyed.hashes[i], day, agent, info->id, session, device_of(i), slot);
      if (cell == CellIndex::NPOS) {
        cell = f.cells.size();
        f.cells.push_back(Cell{day, std::string(session), agent, info->id, Sums{}, device_of(i)});
        cell_index.insert(slot, keyed.hashes[i], cell);
      }
    }
    prev = &r;
    const double cost = add_record(f, f.cells[cell], r, *info, pricing);
    if (timed != nullptr) timed->add(r.agent, r.ts, r.total(), cost);
    if (views != nullptr) views->add(r, day, agent, info->id, f.cells[cell].session, cost);
  }
  return f;
}

// The matrix rows of the cells, with the known dates' span and the summed cost.
struct MatrixRows {
  Json rows = Json::array();
  const std::string* min_date = nullptr;
  const std::string* max_date = nullptr;
  double cost_usd = 0;
};

MatrixRows matrix_rows(const Folded& f, const RecordDevices& devices) {
  MatrixRows out;
  out.rows.get_ref<Json::array_t&>().reserve(f.cells.size());
  for (const Cell& k : f.cells) {
    const Sums& c = k.sums;
    RowBuilder row(17);
    row.put("date", k.date)
        .put("agent", f.agent_names[k.agent])
        .put("model", f.model_names[k.model])
        .put("session", k.session)
        .put("tokens", c.tokens)
        .put("cost", c.cost)
        .put("requests", c.requests)
        .put("inp", c.inp)
        .put("out", c.out)
        .put("cr", c.cr)
        .put("cw", c.cw)
        .put("think", c.think)
        .put("priced", c.priced)
        .put("unpriced", c.unpriced)
        .put("tool_cost", c.has_tool_cost ? Json(c.tool_cost) : Json(nullptr));
    // Plan rows of a model with a list price: what their usage would have cost.
    if (c.plan_valued) row.put("plan_value", c.plan_value);
    if (devices.on()) row.put("device", devices.id(k.device));
    out.rows.push_back(row.take());
    out.cost_usd += c.cost;
    if (k.date != UNKNOWN) {
      if (out.min_date == nullptr || k.date < *out.min_date) out.min_date = &k.date;
      if (out.max_date == nullptr || k.date > *out.max_date) out.max_date = &k.date;
    }
  }
  return out;
}

// The headline figures over every record.
Json kpi_all(const Folded& f, double cost_usd) {
  Json kpi = Json::object();
  kpi["tokens"] = f.all_tokens;
  kpi["requests"] = f.all_requests;
  kpi["cost_usd"] = cost_usd;
  // The sum saturates like every count, and the share stays a share whatever the counts hold.
  const std::int64_t cache_base = std::max<std::int64_t>(1, add_sat(add_sat(f.sum_inp, f.sum_cw), f.sum_cr));
  kpi["cache_rate"] = std::clamp(static_cast<double>(f.sum_cr) / static_cast<double>(cache_base), 0.0, 1.0);
  kpi["unpriced_tokens"] = f.unpriced_tokens;
  kpi["unpriced_requests"] = f.unpriced_requests;
  kpi["plan_tokens"] = f.plan_tokens;
  kpi["plan_models"] = Json(std::vector<std::string>(f.plan_models.begin(), f.plan_models.end()));
  kpi["plan_value"] = f.plan_value;
  return kpi;
}

Json scan_errors(const std::vector<JobError>& errors) {
  Json errs = Json::array();
  for (const JobError& e : errors) {
    Json entry = Json::object();
    entry["agent"] = e.agent;
    entry["error"] = e.error;
    errs.push_back(std::move(entry));
  }
  return errs;
}

// The display name of every agent of the records, where one is known.
Json agent_display(const std::vector<std::string>& agent_names, const NameMap* known) {
  Json out = Json::object();
  if (known == nullptr) return out;
  std::vector<std::string> seen_agents = agent_names;
  std::sort(seen_agents.begin(), seen_agents.end());
  for (const std::string& id : seen_agents) {
    if (const auto it = known->find(id); it != known->end() && !it->second.empty()) out[id] = it->second;
  }
  return out;
}

}  // namespace

Json aggregate(const AggregateInput& in, const Pricing& pricing) {
  static const std::vector<R> NO_RECORDS;
  static const std::vector<JobError> NO_ERRORS;
  const std::vector<R>& records = in.records != nullptr ? *in.records : NO_RECORDS;
  const std::vector<JobError>& errors = in.errors != nullptr ? *in.errors : NO_ERRORS;

  const RecordDays days(records, in.zone);
  const RecordDevices devices(in, records.size());
  const Folded folded = fold_records(records, days, devices, pricing, in.timed, in.views);
  if (in.views != nullptr) in.views->set_names(folded.agent_names, folded.model_names);
  MatrixRows matrix = matrix_rows(folded, devices);

  // An object's members sit in a vector whose elements are copied, not moved, when it grows (their
  // keys are const): growing the payload after the matrix is in would copy the whole matrix.
  Json payload = Json::object();
  payload.get_ref<Json::object_t&>().reserve(PAYLOAD_MEMBERS);
  payload["generated_at"] = in.zone != nullptr ? core::zone_iso(*in.zone, in.now) : cst_iso(in.now);
  payload["cny_rate"] = in.cny_rate;
  Json range = Json::object();
  range["min"] = matrix.min_date != nullptr ? Json(*matrix.min_date) : Json(nullptr);
  range["max"] = matrix.max_date != nullptr ? Json(*matrix.max_date) : Json(nullptr);
  payload["range"] = std::move(range);
  payload["matrix"] = std::move(matrix.rows);
  payload["agents"] = totals(folded.cells, folded.agent_names, [](const Cell& c) { return c.agent; });
  payload["models"] = totals(folded.cells, folded.model_names, [](const Cell& c) { return c.model; });
  payload["kpi_all"] = kpi_all(folded, matrix.cost_usd);

  Json notes = Json::object();
  for (const auto& [k, v] : in.skip_notes) notes[k] = v;
  payload["source_notes"] = std::move(notes);
  payload["coverage"] = coverage(in.skip_notes, in.names);
  payload["scan_errors"] = scan_errors(errors);
  payload["agent_names"] = agent_display(folded.agent_names, in.agent_names);
  return payload;
}

}  // namespace vireon::refresher
