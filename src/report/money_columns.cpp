/*
 * Brings the report's money into the display currency and sets the tools' own costs against the
 * estimate. choose_currency settles one code and rate from the options and the settings; that
 * Display then goes to add_money_columns and add_currency_members, so that the rows and the
 * document name the same rate. The rows are changed in place and keep their dollar members. The
 * unpriced hint and the budget state are separate reads of the same payload.
 */
#include "report/money_columns.hpp"

#include <cmath>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "refresher/budgets.hpp"

namespace vireon::report {

namespace {

// Keeps as many decimals as `scale` has zeros: 10 gives one, 1e6 gives six; halves go away from
// zero.
double rounded(double v, double scale) {
  return std::round(v * scale) / scale;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void add_to(Json& row, const core::figures::Display& display, const std::string& code) {
  const auto cost = row.find("cost");
  const auto tool = row.find("tool_cost");
  const auto tool_est = row.find("tool_cost_estimate");
  const auto compared = row.find("tool_cost_compared");
  const bool has_tool = tool != row.end() && tool->is_number();
  // A missing cost counts as 0 here, while a missing tool cost stays null below: no tool's cost is
  // not a cost of 0.
  const double est = cost != row.end() && cost->is_number() ? cost->get<double>() : 0.0;
  // Against the estimate of the same records: the priced ones that carry a tool's cost.
  const double same = tool_est != row.end() && tool_est->is_number() ? tool_est->get<double>() : 0.0;
  const double own = compared != row.end() && compared->is_number() ? compared->get<double>() : 0.0;
  // Own cost 12 against an estimate of 10 gives 20.0, own cost 9 gives -10.0; an estimate of 0
  // gives null, since nothing can be divided by it.
  row["tool_cost_diff_pct"] =
      has_tool && same > 0 ? Json(rounded((own - same) / same * 100, 10)) : Json(nullptr);
  // In dollars the converted columns would only repeat `cost` and `tool_cost`.
  if (display.code == "USD") return;
  row["cost_" + code] = rounded(est * display.rate, 1e6);
  row["tool_cost_" + code] =
      has_tool ? Json(rounded(tool->get<double>() * display.rate, 1e6)) : Json(nullptr);
}

}  // namespace

CurrencyChoice choose_currency(const Options& options, const refresher::Settings& settings) {
  CurrencyChoice out;
  out.display = {settings.currency, settings.currency_rate};
  if (!options.currency && !options.currency_rate) return out;
  // The same rules as the settings route: the change applied to the settings in force.
  Json change = Json::object();
  if (options.currency) change["currency"] = *options.currency;
  if (options.currency_rate) change["currency_rate"] = *options.currency_rate;
  const refresher::SettingsChange parsed = refresher::settings_change(change);
  if (parsed.error) {
    out.error = *parsed.error;
    return out;
  }
  // A rate alone belongs to the settings' currency, so it passes when that is CNY and is refused
  // when it is USD.
  if (options.currency_rate && !options.currency && settings.currency == "USD") {
    out.error = "--rate 需与 --currency 一起使用（美元的汇率总是 1）";
    return out;
  }
  const refresher::Settings chosen = refresher::apply_change(settings, parsed);
  out.display = {chosen.currency, chosen.currency_rate};
  return out;
}

std::vector<std::string> add_money_columns(Json& rows, const core::figures::Display& display) {
  const std::string code = lower(display.code);
  if (rows.is_array()) {
    for (Json& r : rows)
      if (r.is_object()) add_to(r, display, code);
  } else if (rows.is_object()) {
    add_to(rows, display, code);
  }
  // These must be the very member names add_to writes, as the CSV looks its cells up by them.
  std::vector<std::string> names = {"tool_cost", "tool_cost_compared", "tool_cost_estimate",
                                    "tool_cost_diff_pct"};
  if (display.code != "USD") {
    names.push_back("cost_" + code);
    names.push_back("tool_cost_" + code);
  }
  return names;
}

void add_currency_members(Json& doc, const core::figures::Display& display) {
  doc["currency"] = display.code;
  doc["currency_rate"] = display.rate;
}

std::string unpriced_hint(const Json& payload, const Json& rows, bool english) {
  const Json sums = totals(rows);
  const auto count = [&](const char* name) {
    const auto it = sums.find(name);
    return it != sums.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  // Plan requests are also counted in `unpriced`: 5 unpriced with 5 of plan give no hint, with 3
  // they do.
  if (count("unpriced") - count("plan") <= 0) return {};
  std::string file = "custom-pricing.json";
  // The last file listed is named; without a usable entry the bare file name stays.
  if (const auto pricing = payload.find("pricing"); pricing != payload.end() && pricing->is_object()) {
    const auto files = pricing->find("custom_files");
    if (files != pricing->end() && files->is_array() && !files->empty() && files->back().is_object())
      file = files->back().value("path", file);
  }
  return english ? "unpriced models: add their prices (US dollars per million tokens) to " + file + "\n"
                 : "未计价的模型：在 " + file + " 中按“美元/百万 Token”补充价格，下次扫描生效\n";
}

Json report_budget_state(const Json& payload, const refresher::Settings& settings, double now) {
  // The day is the first ten characters of the ISO time; rows and state must get the same one.
  const std::string today = core::cst_iso(now).substr(0, 10);
  const auto rows = refresher::budget_rows(payload, settings.budgets, settings.currency_rate, today);
  return refresher::budget_state_json(rows, settings, today, refresher::load_told(core::state_dir()));
}

}  // namespace vireon::report
