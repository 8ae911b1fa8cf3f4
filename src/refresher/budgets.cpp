/*
 * Measures the spending in a payload against the user's budgets and sends a notice when a budget
 * reaches a new level. BudgetWatch::evaluate drives it: budget_rows works out each budget's
 * period, spending and level, budget_step compares the levels with what was already told, and the
 * outcome becomes the state JSON and the notices. The memory of told levels is loaded from the
 * state directory on the first evaluation and written back when it changes, so a restart does not
 * repeat notices that were recorded. The notifier and level listener are shared by the whole
 * process and have their own mutex.
 */
#include "refresher/budgets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/dates.hpp"
#include "core/figures.hpp"
#include "core/files.hpp"
#include "core/json_bounded.hpp"
#include "core/log.hpp"
#include "core/state_file.hpp"

namespace vireon::refresher {

namespace {

// told_from ignores a file with another number, so changing this forgets the levels told so far
// and notices may come again.
constexpr int TOLD_FMT = 1;
constexpr std::uint64_t TOLD_MAX_BYTES = std::uint64_t{64} << 10;
constexpr core::JsonBounds TOLD_BOUNDS{64, 256};

std::mutex HOOKS_MU;
BudgetWatch::NotifyFn NOTIFY;
BudgetWatch::LevelFn LEVEL;

std::string day_text(std::int64_t days) {
  const core::Civil c = core::civil_from_days(days);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.y), c.m, c.d);
  return buf;
}

// The digits are checked before stoi, which would throw on other text. A day the month does not
// have, such as 2023-02-29, gives nullopt.
std::optional<std::int64_t> day_number(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (date[i] < '0' || date[i] > '9') return std::nullopt;
  const int y = std::stoi(std::string(date.substr(0, 4)));
  const auto m = static_cast<unsigned>(std::stoi(std::string(date.substr(5, 2))));
  const auto d = static_cast<unsigned>(std::stoi(std::string(date.substr(8, 2))));
  if (m < 1 || m > 12 || d < 1 || d > core::days_in_month(y, m)) return std::nullopt;
  return core::days_from_civil(y, m, d);
}

const char* period_word(BudgetPeriod p) {
  switch (p) {
    case BudgetPeriod::Day:
      return "今日";
    case BudgetPeriod::Week:
      return "本周";
    case BudgetPeriod::Month:
      return "本月";
  }
  return "本月";
}

}  // namespace

// Both ends are inclusive. For 2024-05-15, a Wednesday, the week is 2024-05-13 to 2024-05-19 and
// the month 2024-05-01 to 2024-05-31. An invalid `today` gives empty texts, which budget_rows and
// budget_step take as no period.
PeriodSpan period_span(BudgetPeriod period, std::string_view today) {
  const auto days = day_number(today);
  if (!days) return {};
  PeriodSpan s;
  switch (period) {
    case BudgetPeriod::Day:
      s.start = s.end = day_text(*days);
      break;
    case BudgetPeriod::Week: {
      const std::int64_t monday = *days - ((*days + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
      s.start = day_text(monday);
      s.end = day_text(monday + 6);
      break;
    }
    case BudgetPeriod::Month: {
      const core::Civil c = core::civil_from_days(*days);
      s.start = day_text(core::days_from_civil(c.y, c.m, 1));
      s.end = day_text(core::days_from_civil(c.y, c.m, core::days_in_month(c.y, c.m)));
      break;
    }
  }
  s.id = s.start;
  return s;
}

// The negated test also catches a NaN amount. The limit itself counts as over: of 100, spending 80
// gives BUDGET_WARN and exactly 100 gives BUDGET_OVER.
int budget_level(double spent, double amount) {
  if (!(amount > 0) || !std::isfinite(spent)) return 0;
  if (spent >= amount) return BUDGET_OVER;
  // 80 % as the figures show it: 79.999... of 100 is not yet 80.
  if (spent * 100 >= amount * BUDGET_WARN) return BUDGET_WARN;
  return 0;
}

// Returns one row per budget in the same order, even when the payload has no usable matrix;
// spending is 0 then. A cell may count towards several rows, such as a daily and a monthly budget.
// Costs are summed first and multiplied by `rate` once at the end, which brings them into the
// currency of the amounts.
std::vector<BudgetRow> budget_rows(const core::Json& payload, const std::vector<Budget>& budgets, double rate,
                                   std::string_view today) {
  std::vector<BudgetRow> rows;
  for (const Budget& b : budgets) {
    BudgetRow r;
    r.budget = b;
    r.agent_name = b.agent;
    if (const auto names = payload.is_object() ? payload.find("agent_names") : payload.end();
        !b.agent.empty() && names != payload.end() && names->is_object()) {
      if (const auto n = names->find(b.agent);
          n != names->end() && n->is_string() && !n->get_ref<const std::string&>().empty())
        r.agent_name = n->get<std::string>();
    }
    const PeriodSpan span = period_span(b.period, today);
    r.period_id = span.id;
    r.start = span.start;
    r.end = span.end;
    rows.push_back(std::move(r));
  }
  const auto matrix = payload.is_object() ? payload.find("matrix") : payload.end();
  if (matrix != payload.end() && matrix->is_array()) {
    std::vector<double> usd(rows.size(), 0.0);
    for (const core::Json& cell : *matrix) {
      if (!cell.is_object()) continue;
      const auto date = cell.find("date");
      const auto cost = cell.find("cost");
      if (date == cell.end() || !date->is_string() || cost == cell.end() || !cost->is_number()) continue;
      const std::string& d = date->get_ref<const std::string&>();
      const auto agent = cell.find("agent");
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const BudgetRow& r = rows[i];
        // Comparing the texts is enough because year-month-day with fixed widths sorts in calendar
        // order.
        if (r.start.empty() || d < r.start || d > r.end) continue;
        // A cell without a usable agent still counts for budgets that cover all tools.
        if (!r.budget.agent.empty() && (agent == cell.end() || !agent->is_string() ||
                                        agent->get_ref<const std::string&>() != r.budget.agent))
          continue;
        usd[i] += cost->get<double>();
      }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].spent = usd[i] * rate;
  }
  for (BudgetRow& r : rows) {
    r.ratio = r.budget.amount > 0 ? r.spent / r.budget.amount : 0;
    r.level = budget_level(r.spent, r.budget.amount);
  }
  return rows;
}

// The key leaves out the amount, so budget_step can recognise a budget whose amount was changed.
std::string budget_key(const Budget& budget) {
  return std::string(period_name(budget.period)) + "|" + budget.agent;
}

// Gives a notice when a row's level is above the one told for its period, so a jump straight past
// both levels gives one notice. If spending falls back under an unchanged budget, the told level
// stays and is not announced twice. Raising a budget from 100 to 200 at 90 spent lowers the told
// level to 0, so reaching 160 warns again. Building `next` afresh drops the entries of removed
// budgets.
std::vector<BudgetNotice> budget_step(ToldMemory& memory, const std::vector<BudgetRow>& rows,
                                      std::string_view currency) {
  std::vector<BudgetNotice> notices;
  ToldMemory next;
  for (const BudgetRow& r : rows) {
    if (r.period_id.empty()) continue;
    const std::string key = budget_key(r.budget);
    int told = 0;
    if (const auto it = memory.find(key); it != memory.end() && it->second.period_id == r.period_id) {
      const bool same = it->second.amount == r.budget.amount && it->second.currency == currency;
      // A changed budget keeps what it still reaches; a new period starts from nothing.
      told = same ? it->second.level : std::min(it->second.level, r.level);
    }
    if (r.level > told) {
      notices.push_back({r, r.level});
      told = r.level;
    }
    next[key] = Told{r.period_id, r.budget.amount, std::string(currency), told};
  }
  memory = std::move(next);
  return notices;
}

std::string told_text(const ToldMemory& memory) {
  core::Json j = core::Json::object();
  j["fmt"] = TOLD_FMT;
  core::Json list = core::Json::object();
  for (const auto& [key, t] : memory) {
    core::Json e = core::Json::object();
    e["period"] = t.period_id;
    e["amount"] = t.amount;
    e["currency"] = t.currency;
    e["level"] = t.level;
    list[key] = std::move(e);
  }
  j["told"] = std::move(list);
  return core::dump_json(j, 1);
}

// An entry with a missing or mistyped field is dropped by itself and the others are kept; at worst
// its notice is sent again.
ToldMemory told_from(const core::Json& file) {
  ToldMemory memory;
  if (!file.is_object() || file.value("fmt", 0) != TOLD_FMT) return memory;
  const auto told = file.find("told");
  if (told == file.end() || !told->is_object()) return memory;
  for (const auto& [key, e] : told->items()) {
    if (!e.is_object()) continue;
    const auto period = e.find("period");
    const auto amount = e.find("amount");
    const auto currency = e.find("currency");
    const auto level = e.find("level");
    if (period == e.end() || !period->is_string() || amount == e.end() || !amount->is_number() ||
        currency == e.end() || !currency->is_string() || level == e.end() || !level->is_number_integer())
      continue;
    const int lv = level->get<int>();
    // These are the levels budget_level can return; another number would distort the comparison in
    // budget_step.
    if (lv != 0 && lv != BUDGET_WARN && lv != BUDGET_OVER) continue;
    memory[key] = Told{period->get<std::string>(), amount->get<double>(), currency->get<std::string>(), lv};
  }
  return memory;
}

// A file that can't be read or parsed starts an empty memory; one beyond the bounds is also moved
// aside.
ToldMemory load_told(const std::filesystem::path& dir) {
  const auto path = dir / BUDGET_ALERTS_FILE;
  const auto text = core::read_state_file(path, TOLD_MAX_BYTES);
  if (!text) return {};
  core::Json j;
  const core::JsonRead read = core::parse_bounded(*text, TOLD_BOUNDS, j);
  if (read == core::JsonRead::out_of_bounds) core::move_state_file_aside(path, "层级过深或成员过多");
  if (read != core::JsonRead::ok) return {};
  return told_from(j);
}

core::Json budget_state_json(const std::vector<BudgetRow>& rows, const Settings& settings,
                             std::string_view today, const ToldMemory& memory) {
  core::Json j = core::Json::object();
  j["currency"] = settings.currency;
  j["currency_rate"] = settings.currency_rate;
  j["today"] = std::string(today);
  int level = 0;
  core::Json list = core::Json::array();
  for (const BudgetRow& r : rows) {
    core::Json e = core::Json::object();
    e["period"] = period_name(r.budget.period);
    e["agent"] = r.budget.agent.empty() ? core::Json(nullptr) : core::Json(r.budget.agent);
    e["amount"] = r.budget.amount;
    e["start"] = r.start;
    e["end"] = r.end;
    e["spent"] = std::round(r.spent * 1e6) / 1e6;
    e["ratio"] = std::round(r.ratio * 1e6) / 1e6;
    e["level"] = r.level;
    const auto it = memory.find(budget_key(r.budget));
    // A level told in an earlier period no longer applies, so it shows as 0 until the memory has
    // an entry for this one.
    e["told"] = it != memory.end() && it->second.period_id == r.period_id ? it->second.level : 0;
    level = std::max(level, r.level);
    list.push_back(std::move(e));
  }
  j["level"] = level;
  j["budgets"] = std::move(list);
  return j;
}

std::string notice_title(const BudgetNotice& notice) {
  return notice.level >= BUDGET_OVER ? "Vireon 预算已超出" : "Vireon 预算提醒";
}

std::string notice_body(const BudgetNotice& notice, const Settings& settings) {
  const BudgetRow& r = notice.row;
  const std::string who = r.budget.agent.empty() ? "全部工具" : " " + r.agent_name + " ";
  const std::string spent = core::figures::money_as(r.spent, settings.currency);
  const std::string amount = core::figures::money_as(r.budget.amount, settings.currency);
  // Rounded down so that 99.9 of 100 reads 99% and not 100% while the budget is not yet used up.
  const int pct = static_cast<int>(std::floor(r.ratio * 100));
  return std::string(period_word(r.budget.period)) + who + "已用 " + spent + "，为预算 " + amount + " 的 " +
         std::to_string(pct) + "%（" + r.start + (r.start == r.end ? "" : " 至 " + r.end) + "）";
}

// The state directory is not asked for until the first evaluation; until then `state` returns an
// empty budget list.
BudgetWatch::BudgetWatch(DirFn state_dir) : dir_(std::move(state_dir)), state_(core::Json::object()) {
  state_["budgets"] = core::Json::array();
}

// A null payload measures the last one again, which lets a request apply new settings or a new day
// without a build. `mu_` covers the whole step from loading to saving, so two threads can't both
// tell the same level. Notices are collected under the lock and sent after it is released.
core::Json BudgetWatch::evaluate(const std::shared_ptr<const core::Json>& payload, const Settings& settings,
                                 std::string_view today) {
  std::vector<std::pair<std::string, std::string>> sends;
  std::vector<int> levels;
  int level = 0;
  core::Json state;
  {
    std::lock_guard lk(mu_);
    if (!loaded_) {
      memory_ = load_told(dir_());
      loaded_ = true;
    }
    if (payload) payload_ = payload;
    const core::Json empty = core::Json::object();
    const std::vector<BudgetRow> rows =
        budget_rows(payload_ ? *payload_ : empty, settings.budgets, settings.currency_rate, today);
    const ToldMemory before = memory_;
    // Before any build there is nothing to measure: nothing is told, nothing forgotten.
    if (payload_) {
      for (const BudgetNotice& n : budget_step(memory_, rows, settings.currency)) {
        sends.emplace_back(notice_title(n), notice_body(n, settings));
        levels.push_back(n.level);
      }
      // Saving just on a change keeps repeated requests from rewriting the file. If the write
      // fails, the memory in use still holds the levels and the notices still go out.
      if (memory_ != before) {
        if (const auto err =
                core::write_atomic(dir_() / BUDGET_ALERTS_FILE, told_text(memory_), "ba-", ".tmp"))
          core::log::warning("预算提醒记录写入失败: {}", *err);
      }
    }
    state_ = budget_state_json(rows, settings, today, memory_);
    state = state_;
    level = state_["level"].get<int>();
  }
  NotifyFn notify;
  LevelFn listener;
  {
    // The hooks are copied under their mutex and called with no lock held, so a hook may call
    // `state` or replace itself without a deadlock.
    std::lock_guard lk(HOOKS_MU);
    notify = NOTIFY;
    listener = LEVEL;
  }
  for (std::size_t i = 0; i < sends.size(); ++i) {
    core::log::info("预算提醒: {}", sends[i].second);
    if (notify) notify(sends[i].first, sends[i].second, levels[i]);
  }
  // The listener hears the highest level after each evaluation, also when it is unchanged or back
  // to 0.
  if (listener) listener(level);
  return state;
}

core::Json BudgetWatch::state() {
  std::lock_guard lk(mu_);
  return state_;
}

// An evaluation that has already copied the old function may still call it after this returns, so
// what it captures must live on.
void set_budget_notifier(BudgetWatch::NotifyFn notify) {
  std::lock_guard lk(HOOKS_MU);
  NOTIFY = std::move(notify);
}

void set_budget_level_listener(BudgetWatch::LevelFn listener) {
  std::lock_guard lk(HOOKS_MU);
  LEVEL = std::move(listener);
}

}  // namespace vireon::refresher
