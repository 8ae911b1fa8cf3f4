#pragma once
// Budget levels and their notices. Each budget's spending in its current period (the estimate of
// the payload's matrix rows of those days, and of its tool, in the display currency) gives a
// level: 0, 80 (from 80 % of the amount) or 100 (from the whole amount). A notice goes out when a
// budget reaches a level higher than the one already told for its period: once per period and
// level. What was told is remembered in `budget-alerts.json` in the state folder, so a restart
// does not tell it again; a new period starts from nothing; a changed amount or currency keeps
// only the levels the budget still reaches, so a raised budget warns again when it is reached.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "refresher/store.hpp"

namespace vireon::refresher {

constexpr int BUDGET_WARN = 80;
constexpr int BUDGET_OVER = 100;
constexpr const char* BUDGET_ALERTS_FILE = "budget-alerts.json";

// One budget in its current period.
struct BudgetRow {
  Budget budget;
  std::string agent_name;  // the tool's display name from the payload's agent_names, else its id
  std::string period_id;   // the period's first day: the day, the Monday, the 1st of the month
  std::string start, end;  // first and last day, YYYY-MM-DD
  double spent = 0;        // display currency
  double ratio = 0;        // spent / amount
  int level = 0;           // 0, 80, 100
};

// The first and last day of the period `today` (YYYY-MM-DD) lies in, and the period's id.
struct PeriodSpan {
  std::string id, start, end;
};
PeriodSpan period_span(BudgetPeriod period, std::string_view today);

// The level a spending reaches on `amount`.
int budget_level(double spent, double amount);

// Every budget's row for the payload's matrix on the day `today` (UTC+8), costs converted at
// `rate` units per US dollar.
std::vector<BudgetRow> budget_rows(const core::Json& payload, const std::vector<Budget>& budgets, double rate,
                                   std::string_view today);

// What was told for one budget: its period, the amount and currency then, the highest level told.
struct Told {
  std::string period_id;
  double amount = 0;
  std::string currency;
  int level = 0;
  bool operator==(const Told&) const = default;
};
// Key: "<period>|<agent>" ("month|" for every tool).
using ToldMemory = std::map<std::string, Told>;

std::string budget_key(const Budget& budget);

struct BudgetNotice {
  BudgetRow row;
  int level = 0;  // the level reached: 80 or 100
};

// One step of the state machine: the notices `rows` call for against `memory`, which is brought
// up to date (budgets no longer set are forgotten). Crossing both levels at once gives one notice,
// for 100.
std::vector<BudgetNotice> budget_step(ToldMemory& memory, const std::vector<BudgetRow>& rows,
                                      std::string_view currency);

// The memory file's text, and the memory read from one (empty for anything unusable).
std::string told_text(const ToldMemory& memory);
ToldMemory told_from(const core::Json& file);
// The memory file of `dir` (missing or unusable: empty; never written).
ToldMemory load_told(const std::filesystem::path& dir);

// The budget state as the page and the report show it: {"currency","currency_rate","today",
// "level" (the highest of all), "budgets":[{"period","agent","amount","start","end","spent",
// "ratio","level","told"}]}; `told` is the level already told in this period (0 when none).
core::Json budget_state_json(const std::vector<BudgetRow>& rows, const Settings& settings,
                             std::string_view today, const ToldMemory& memory);

// The notice's title and text, in Chinese: "Vireon 预算提醒" (80 %) or "Vireon 预算已超出", and
// "本月全部工具已用 ¥85.20，为预算 ¥100.00 的 85%（2027-01-01 至 2027-01-31）".
std::string notice_title(const BudgetNotice& notice);
std::string notice_body(const BudgetNotice& notice, const Settings& settings);

// The program's budget watcher: evaluates every stored build and every request for the state,
// sends the notices through the notifier and the highest level to the level listener (the tray's
// colour) on every evaluation, and keeps the memory file. Thread-safe.
class BudgetWatch {
 public:
  using NotifyFn = std::function<void(const std::string& title, const std::string& body, int level)>;
  using LevelFn = std::function<void(int level)>;

  explicit BudgetWatch(DirFn state_dir);

  // Evaluates `payload` (null: the last one seen) under `settings` on the day `today`; gives the
  // state (budget_state_json).
  core::Json evaluate(const std::shared_ptr<const core::Json>& payload, const Settings& settings,
                      std::string_view today);
  // The state of the last evaluation ({"budgets":[]} before one).
  core::Json state();

 private:
  DirFn dir_;
  std::mutex mu_;
  bool loaded_ = false;
  ToldMemory memory_;
  std::shared_ptr<const core::Json> payload_;
  core::Json state_;
};

// Where notices and levels go; set by the desktop program (nothing is sent before, or without a
// desktop). Called outside the watcher's lock.
void set_budget_notifier(BudgetWatch::NotifyFn notify);
void set_budget_level_listener(BudgetWatch::LevelFn listener);

}  // namespace vireon::refresher
