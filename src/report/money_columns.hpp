#pragma once
// The report's money beside the estimate: the display currency (the settings' one, or --currency
// and --rate), the tools' own costs with their difference from the estimate, and the budget state.
#include <optional>
#include <string>
#include <vector>

#include "core/figures.hpp"
#include "core/json.hpp"
#include "refresher/store.hpp"
#include "report/report.hpp"

namespace vireon::report {

// The display currency: --currency (with --rate, else the settings' rate for the same currency,
// else its default: USD 1, CNY 7.1) or the settings'. A currency other than USD and CNY needs a
// rate; an unknown one or a bad rate is refused (`error`, one line).
struct CurrencyChoice {
  core::figures::Display display;
  std::string error;
};
CurrencyChoice choose_currency(const Options& options, const refresher::Settings& settings);

// Adds to each row (and the totals) `tool_cost_diff_pct`: how far the tools' own cost lies from
// the estimate of the same records (the priced ones that carry a tool's cost: their own cost
// `tool_cost_compared` against their estimate `tool_cost_estimate`), in percent of it with one
// decimal (null without a tool's cost or an estimate), and, in a currency other than USD, `cost_<code>` and
// `tool_cost_<code>` (lower-case code) converted at its rate, six decimals. Gives the names added, for the
// CSV's columns.
std::vector<std::string> add_money_columns(Json& rows, const core::figures::Display& display);

// The JSON document's currency members, after the others: "currency", "currency_rate".
void add_currency_members(Json& doc, const core::figures::Display& display);

// Below the table when some of its usage has no price (plan usage apart): where prices are added,
// the user's custom-pricing.json from the payload's price facts. Empty when everything is priced.
std::string unpriced_hint(const Json& payload, const Json& rows, bool english);

// The budget state of `payload` under `settings` today (refresher::budget_state_json), with what
// the program has told, read from its state folder and never written.
Json report_budget_state(const Json& payload, const refresher::Settings& settings, double now);

}  // namespace vireon::report
