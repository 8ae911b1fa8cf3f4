/*
 * Checks a settings value and turns it into a list of budgets, and writes such a list back as
 * JSON. parse_budgets takes the items in order, with period_of and amount_of reading the fields,
 * and stops at the first bad one, so a caller gets the full list or none of it.
 */
#include "refresher/budget_rules.hpp"

#include <charconv>
#include <cmath>

#include "core/text.hpp"

namespace vireon::refresher {

namespace {

std::optional<BudgetPeriod> period_of(const core::Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string_view t = core::trim(v.get_ref<const std::string&>());
  if (t == "day") return BudgetPeriod::Day;
  if (t == "week") return BudgetPeriod::Week;
  if (t == "month") return BudgetPeriod::Month;
  return std::nullopt;
}

// Takes a JSON number or a trimmed decimal text. The text must be used up to its end, so "12"
// passes and "12abc" does not; from_chars also accepts "inf" and "nan", which the finite check
// then refuses.
std::optional<double> amount_of(const core::Json& v) {
  double d = 0;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const std::string_view t = core::trim(v.get_ref<const std::string&>());
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d) || d <= 0 || d > MAX_BUDGET_AMOUNT) return std::nullopt;
  return d;
}

}  // namespace

const char* period_name(BudgetPeriod period) {
  switch (period) {
    case BudgetPeriod::Day:
      return "day";
    case BudgetPeriod::Week:
      return "week";
    case BudgetPeriod::Month:
      return "month";
  }
  return "month";
}

// Null counts as no budgets, which is a valid empty list, while a refusal returns nullopt with
// `error` filled for the user.
std::optional<std::vector<Budget>> parse_budgets(const core::Json& value, std::string& error) {
  if (value.is_null()) return std::vector<Budget>{};
  if (!value.is_array()) {
    error = "budgets 须是预算列表";
    return std::nullopt;
  }
  if (value.size() > MAX_BUDGETS) {
    error = "预算最多 " + std::to_string(MAX_BUDGETS) + " 条";
    return std::nullopt;
  }
  std::vector<Budget> out;
  for (const core::Json& item : value) {
    if (!item.is_object()) {
      error = "每条预算须是 {\"period\",\"agent\",\"amount\"}";
      return std::nullopt;
    }
    Budget b;
    const auto period = period_of(item.value("period", core::Json()));
    if (!period) {
      error = "预算周期须是 day、week 或 month";
      return std::nullopt;
    }
    b.period = *period;
    const auto amount = amount_of(item.value("amount", core::Json()));
    if (!amount) {
      error = "预算金额须是大于 0、不超过 1000000000000 的数";
      return std::nullopt;
    }
    b.amount = *amount;
    if (const auto agent = item.find("agent"); agent != item.end() && !agent->is_null()) {
      if (!agent->is_string()) {
        error = "预算的工具须是工具 id 文本";
        return std::nullopt;
      }
      b.agent = std::string(core::trim(agent->get_ref<const std::string&>()));
      bool control = false;
      // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 character would be
      // negative there and pass for control characters.
      for (const char c : b.agent) control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      if (control || core::cut_chars(b.agent, MAX_BUDGET_AGENT_CHARS) != b.agent) {
        error = "预算的工具 id 过长或含控制字符";
        return std::nullopt;
      }
    }
    // The amount is left out of the comparison: a daily 5 and a daily 10 for one tool clash.
    // Agents were trimmed above, so added spaces do not hide a duplicate.
    for (const Budget& seen : out) {
      if (seen.period == b.period && seen.agent == b.agent) {
        error = "同一周期、同一工具只能有一条预算";
        return std::nullopt;
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}

core::Json budgets_json(const std::vector<Budget>& budgets) {
  core::Json list = core::Json::array();
  for (const Budget& b : budgets) {
    core::Json j = core::Json::object();
    j["period"] = period_name(b.period);
    // All tools together is written as null, which parse_budgets reads back as the empty agent.
    j["agent"] = b.agent.empty() ? core::Json(nullptr) : core::Json(b.agent);
    j["amount"] = b.amount;
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace vireon::refresher
