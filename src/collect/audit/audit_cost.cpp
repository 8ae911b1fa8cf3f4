// The cost section of the audit: every merged record priced through the price index, with totals,
// the hit rate of the lookups, the costliest models, the months, and the models without a price.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "collect/audit/audit.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "pricing/pricing.hpp"

namespace vireon::collect {

namespace {

constexpr double YUAN_PER_USD = core::CNY_RATE;
constexpr std::size_t MODEL_ROWS = 12;
// Names are cut to this many characters and then padded to it, so a long one cannot push the
// number columns out of line.
constexpr std::size_t MODEL_WIDTH = 34;
constexpr std::size_t MONTH_WIDTH = 10;
// Cutting a date text such as 2025-03-14 to seven characters leaves 2025-03, the key its month is
// summed under.
constexpr std::size_t MONTH_KEY_CHARS = 7;
constexpr std::size_t MISS_WIDTH = 44;
constexpr std::string_view UNKNOWN = "unknown";

// Tokens cover every record of the row, cost only the priced ones, so a row can show many tokens
// beside 0.00.
struct Sums {
  std::int64_t tokens = 0;
  double cost = 0;
};

}  // namespace

void print_cost_section(std::ostream& out, const std::vector<R>& merged) {
  using audit_text::fixed_thousands;
  using audit_text::ljust;
  using audit_text::rjust;
  using audit_text::thousands;

  // The hit statistics shown below are those of this section's own lookups.
  pricing::reset_stats();

  double total_cost = 0;
  std::int64_t unpriced = 0;
  std::int64_t all_tokens = 0;
  // Rows live in the vector and model_pos maps a model to its index there, which keeps the order
  // of first appearance for the sort below.
  std::vector<std::pair<std::string, Sums>> models;  // first-appearance order
  std::unordered_map<std::string, std::size_t> model_pos;
  std::map<std::string, Sums> months;  // text order
  for (const R& r : merged) {
    const std::optional<double> c = pricing::cost(r);
    const std::int64_t t = r.total();
    // Token sums go through add_sat rather than a plain +, which could overflow on huge counts.
    all_tokens = add_sat(all_tokens, t);
    const std::string month =
        r.date == UNKNOWN ? std::string(UNKNOWN) : core::cut_chars(r.date, MONTH_KEY_CHARS);
    // The size passed here is the index the new row is about to get; a model already present keeps
    // its old index and fresh is false.
    auto [it, fresh] = model_pos.try_emplace(r.model, models.size());
    if (fresh) models.emplace_back(r.model, Sums{});
    Sums& m = models[it->second].second;
    Sums& mo = months[month];
    m.tokens = add_sat(m.tokens, t);
    mo.tokens = add_sat(mo.tokens, t);
    // Tokens were added before this check, so records without a price still count in their model
    // and month rows.
    if (!c) {
      unpriced = add_sat(unpriced, t);  // plan models and models without a price alike
      continue;
    }
    total_cost += *c;
    m.cost += *c;
    mo.cost += *c;
  }

  // Read only after the loop, once every record has been looked up.
  const pricing::Stats st = pricing::stats_counts();
  out << "  价格表条目           : " << thousands(static_cast<std::int64_t>(pricing::table_size())) << '\n';
  out << "  价格命中率           : " << st.rate << "  (" << thousands(st.hit) << "/" << thousands(st.total)
      << " 条记录)\n";
  out << "  估算总成本           : $" << fixed_thousands(total_cost, 2) << "  ≈ ¥"
      << fixed_thousands(total_cost * YUAN_PER_USD, 0) << '\n';
  if (unpriced > 0) {
    // The floor of 1 keeps the divisor from being zero. With 250 unpriced of 1,000 tokens the
    // share prints as 25.0.
    const double share =
        static_cast<double>(unpriced) / static_cast<double>(std::max<std::int64_t>(all_tokens, 1)) * 100;
    out << "  未计价 token         : " << thousands(unpriced) << " tok（占 " << fmt::format("{:.1f}", share)
        << "%，实际成本会更高）\n";
  }

  out << "\n  ── 按模型（成本 TOP 12）\n";
  out << "  " << ljust("模型", MODEL_WIDTH) << ' ' << rjust("Tokens", 15) << ' ' << rjust("成本(USD)", 12)
      << '\n';
  // Costliest first, and equal costs keep their order of first appearance. Sorting moves the rows,
  // so the indexes in model_pos no longer hold from here on.
  std::stable_sort(models.begin(), models.end(),
                   [](const auto& a, const auto& b) { return a.second.cost > b.second.cost; });
  for (std::size_t i = 0; i < models.size() && i < MODEL_ROWS; ++i) {
    const auto& [model, s] = models[i];
    out << "  " << ljust(core::cut_chars(model, MODEL_WIDTH), MODEL_WIDTH) << ' '
        << rjust(thousands(s.tokens), 15) << ' ' << rjust(fixed_thousands(s.cost, 2), 11) << '\n';
  }

  out << "\n  ── 按月\n";
  out << "  " << ljust("月份", MONTH_WIDTH) << ' ' << rjust("Tokens", 16) << ' ' << rjust("成本(USD)", 12)
      << '\n';
  auto month_row = [&](std::string_view label, const Sums& s) {
    out << "  " << ljust(label, MONTH_WIDTH) << ' ' << rjust(thousands(s.tokens), 16) << ' '
        << rjust(fixed_thousands(s.cost, 2), 11) << '\n';
  };
  // Keys of the form 2025-03 sort by time as text. The unknown month is held back and printed
  // last.
  for (const auto& [month, s] : months) {
    if (month != UNKNOWN) month_row(month, s);
  }
  if (auto it = months.find(std::string(UNKNOWN)); it != months.end()) month_row("日期未知", it->second);

  if (!st.top.empty()) {
    out << "\n  未命中价格的模型（TOP，可补进 custom-pricing.json）:\n";
    for (const auto& [model, n] : st.top) {
      out << "    " << ljust(core::cut_chars(model, MISS_WIDTH), MISS_WIDTH) << ' ' << rjust(thousands(n), 6)
          << " 条\n";
    }
  }
}

}  // namespace vireon::collect
