#include "refresher/aggregate.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/text.hpp"
#include "refresher/clock.hpp"

namespace vireon::refresher {

namespace {

constexpr std::string_view UNKNOWN = "unknown";

// A cell's key; its sums live apart so the hot loop touches a small, dense array.
struct Cell {
  std::string date, agent, model, session;
};

struct Sums {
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

  static std::uint64_t hash(std::string_view date, std::string_view agent, std::string_view model,
                            std::string_view session) {
    std::uint64_t h = 0x9e3779b97f4a7c15ull;
    for (std::string_view part : {date, agent, model, session}) {
      h ^= std::hash<std::string_view>{}(part) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    }
    return h;
  }

  // The position of the key, or npos; `slot` receives where it would be inserted.
  std::size_t find(std::uint64_t h, std::string_view date, std::string_view agent, std::string_view model,
                   std::string_view session, std::size_t& slot) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.pos == EMPTY) {
        slot = i;
        return NPOS;
      }
      if (s.hash == h) {
        const Cell& c = cells_[s.pos];
        if (c.session == session && c.date == date && c.model == model && c.agent == agent) return s.pos;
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

// Totals per name in order of first appearance, then a stable sort by tokens, high to low.
template <typename NameOf>
Json totals(const std::vector<Cell>& cells, const std::vector<Sums>& sums, NameOf name_of) {
  std::vector<Total> list;
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Sums& c = sums[i];
    const std::string& name = name_of(cells[i]);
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
  std::vector<Sums> sums;
  CellIndex cell_index(cells);
  std::unordered_map<std::string, ModelInfo> models;
  std::set<std::string> plan_models;

  std::int64_t all_tokens = 0, all_requests = 0;
  std::int64_t sum_inp = 0, sum_cw = 0, sum_cr = 0;
  std::int64_t unpriced_tokens = 0, unpriced_requests = 0, plan_tokens = 0;

  std::string scratch;
  const R* prev = nullptr;  // records of one session mostly come in runs: reuse the last lookups
  const ModelInfo* prev_info = nullptr;
  std::size_t prev_cell = 0;
  for (const R& r : records) {
    const bool same_model = prev != nullptr && prev->model == r.model;
    if (!same_model) {
      auto mit = models.find(r.model);
      if (mit == models.end()) {
        ModelInfo info;
        info.plan = pricing.is_plan(r.model);
        info.has_price = pricing.has_price(r.model);
        mit = models.emplace(r.model, info).first;
      }
      prev_info = &mit->second;
    }
    const ModelInfo& info = *prev_info;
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

    if (!(same_model && prev->session == r.session && prev->date == r.date && prev->agent == r.agent)) {
      const std::string_view session = session_prefix(r.session, scratch);
      const std::uint64_t h = CellIndex::hash(r.date, r.agent, r.model, session);
      std::size_t slot = 0;
      prev_cell = cell_index.find(h, r.date, r.agent, r.model, session, slot);
      if (prev_cell == CellIndex::NPOS) {
        prev_cell = cells.size();
        cells.push_back(Cell{r.date, r.agent, r.model, std::string(session)});
        sums.emplace_back();
        cell_index.insert(slot, h, prev_cell);
      }
    }
    prev = &r;
    Sums& c = sums[prev_cell];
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
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Cell& k = cells[i];
    const Sums& c = sums[i];
    Json row = Json::object();
    row["date"] = k.date;
    row["agent"] = k.agent;
    row["model"] = k.model;
    row["session"] = k.session;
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
    if (k.date != UNKNOWN) {
      if (min_date == nullptr || k.date < *min_date) min_date = &k.date;
      if (max_date == nullptr || k.date > *max_date) max_date = &k.date;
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
  payload["agents"] = totals(cells, sums, [](const Cell& c) -> const std::string& { return c.agent; });
  payload["models"] = totals(cells, sums, [](const Cell& c) -> const std::string& { return c.model; });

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
