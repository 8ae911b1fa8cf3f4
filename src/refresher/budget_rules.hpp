#pragma once
// The budgets a user sets: an amount in the display currency per day, week (Monday to Sunday) or
// month (the calendar days of UTC+8, as every date of the payload), for all tools or for one.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace vireon::refresher {

enum class BudgetPeriod { Day, Week, Month };

struct Budget {
  BudgetPeriod period = BudgetPeriod::Month;
  std::string agent;  // a tool's id; empty: every tool together
  double amount = 0;  // in the display currency, above 0

  bool operator==(const Budget&) const = default;
};

constexpr std::size_t MAX_BUDGETS = 32;
constexpr std::size_t MAX_BUDGET_AGENT_CHARS = 64;
constexpr double MAX_BUDGET_AMOUNT = 1e12;

// "day", "week", "month".
const char* period_name(BudgetPeriod period);

// The budgets of a settings value: a list of {"period", "agent" (missing, null or "" for all
// tools), "amount"}. Each period and tool at most once, at most 32 budgets, an amount a finite
// number (or a decimal text) above 0 and at most 1e12, an agent id of at most 64 characters
// without control characters. Anything else is refused as a whole: nullopt and `error` set.
std::optional<std::vector<Budget>> parse_budgets(const core::Json& value, std::string& error);

// The list as the settings file and the replies show it.
core::Json budgets_json(const std::vector<Budget>& budgets);

}  // namespace vireon::refresher
