#pragma once
// The figures every view writes the same way: token counts (K/M/B), dollar amounts, names cut to a
// width, and the fold of the summary payload's matrix rows that the tray and the report share, so
// that both say the same about the same rows.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vireon::core::figures {

// Below a thousand the whole number, then K, M, B with two, one or no decimals by size (three
// significant digits), trailing zeros dropped; a value that would round to 1000 of a unit moves up
// one (999,999 -> "1M"). 950 -> "950", 12345 -> "12.3K", 4560000000 -> "4.56B".
std::string compact(double v);

// Dollars with two decimals and thousands separators; non-zero amounts under a cent keep four
// decimals so they never read as nothing: "$1,234.50", "$0.0042", "$0.00".
std::string money(double usd);

// `money`, or "$12.3K" / "$4.5M" from ten thousand dollars on, for narrow tables.
std::string money_short(double usd);

// The currency figures are shown in: its code (USD, CNY, EUR, JPY, GBP, KRW, HKD, TWD) and its
// units per US dollar. Unknown codes read as US dollars.
struct Display {
  std::string code = "USD";
  double rate = 1;
};

// The sign a currency's amounts carry ("$", "¥", "€", "JP¥", "£", "₩", "HK$", "NT$"), as the page
// writes them; whether it has no cents (yen, won).
std::string_view currency_sign(std::string_view code);
bool whole_currency(std::string_view code);

// `amount`, already in the currency `code`, written as the page writes it: two decimals and
// separators, four decimals below one unit's hundredth, whole units from 1 on for yen and won.
// ("JPY", 1234.5) -> "JP¥1,235", ("CNY", 7.1) -> "¥7.10", ("EUR", 0.004) -> "€0.0040".
std::string money_as(double amount, std::string_view code);

// US dollars converted to `display` and written by `money_as`; short form as `money_short`.
std::string money_in(double usd, const Display& display, bool short_form = false);

// `v` with `decimals` decimals and thousands separators: (1234.5, 2) -> "1,234.50".
std::string fixed_thousands(double v, int decimals);

// Terminal columns a UTF-8 text takes (East Asian wide characters count two).
int display_width(std::string_view text);

// `text` cut to `width` terminal columns by taking characters out of its middle, marked "…": the
// tail keeps a trailing date or version ("claude-sonnet-4-5-20250929" at 16 -> "claude-…20250929").
// A text that fits comes back as it is.
std::string cut_middle(std::string_view text, int width);

// Sums of matrix rows.
struct Usage {
  double tokens = 0;
  double cost = 0;
  std::int64_t requests = 0;
  std::int64_t unpriced = 0;  // requests without a price, plan models' excluded
  std::int64_t plan = 0;      // requests of plan models (billed by subscription)
};

// How a sum's cost is to be read.
enum class CostKind { Priced, Mixed, Unpriced, Plan, WithPlan };
CostKind cost_kind(const Usage& u);

// The payload's `kpi_all.plan_models`.
std::set<std::string> plan_models(const Json& payload);

// Adds one matrix row (its `tokens`, `cost`, `requests`, `unpriced`; `unpriced` requests count as
// plan ones when its model is in `plans`).
void add_row(Usage& into, const Json& row, const std::set<std::string>& plans);

// The sums of the payload's matrix rows that `keep` accepts (every row when it is empty).
Usage fold(const Json& payload, const std::function<bool(const Json& row)>& keep = {});

// The cost as a person reads it: "未计价" when nothing has a price, "套餐" when everything is
// billed by plan, else the amount, with "（部分未计价）" or "（含套餐）" when `notes` asks for it.
// English: "unpriced", "plan", " (partly unpriced)", " (incl. plan)".
// The amount is written in `display` (US dollars by default).
std::string cost_text(const Usage& u, bool english = false, bool notes = true, bool short_form = false,
                      const Display& display = {});

}  // namespace vireon::core::figures
