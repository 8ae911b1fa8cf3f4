/*
 * Formats numbers, money and names for display, and sums the payload's matrix rows into a Usage
 * whose cost it can put into words. Money in another currency goes from money_in, which converts,
 * to money_as, which picks decimals and sign, and on to fixed_thousands; the short form branches
 * off to compact. For costs, fold feeds rows through add_row into a Usage, cost_kind classifies
 * the sums and cost_text chooses between a word and an amount. The functions keep no state between
 * calls; the currency table is constant.
 */
#include "core/figures.hpp"

#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace vireon::core::figures {
namespace {

constexpr double SHORT_MONEY_FROM = 1e4;
constexpr std::string_view ELLIPSIS = "…";

// Drops zeros after a decimal point, then a bare point: "1.50" becomes "1.5" and "12.0" becomes
// "12". Text without a point returns early, since stripping would turn "100" into "1"; with one,
// the loop stops at the point at the latest.
std::string trim_zeros(std::string text) {
  if (text.find('.') == std::string::npos) return text;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

// The code points of a UTF-8 text with the byte each one starts at.
std::vector<std::pair<std::size_t, char32_t>> code_points(std::string_view text) {
  std::vector<std::pair<std::size_t, char32_t>> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte alone sets the length, and continuation bytes are not checked. A stray
    // continuation byte counts as a character of its own.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    char32_t cp = len == 4 ? c & 0x07U : len == 3 ? c & 0x0FU : len == 2 ? c & 0x1FU : c;
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= text.size()) {
        // A sequence cut off by the end of the text is shortened to the bytes present, so `i`
        // never passes the end.
        len = k;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
    }
    out.emplace_back(i, cp);
    i += len;
  }
  return out;
}

// Two columns for the listed wide ranges, one for the rest, combining marks and control characters
// included.
int columns_of(char32_t cp) {
  const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                    (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                    (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                    (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
  return wide ? 2 : 1;
}

bool is_digit(char32_t cp) {
  return cp >= '0' && cp <= '9';
}

}  // namespace

std::string compact(double v) {
  if (!std::isfinite(v)) return "0";
  const double a = std::fabs(v);
  const char* sign = v < 0 ? "-" : "";
  if (a < 1000) return fmt::format("{}{}", sign, static_cast<long long>(std::llround(a)));
  static constexpr std::pair<double, const char*> UNITS[] = {{1e12, "T"}, {1e9, "B"}, {1e6, "M"}, {1e3, "K"}};
  std::size_t i = 0;
  while (i + 1 < std::size(UNITS) && a < UNITS[i].first) ++i;
  for (;;) {
    const double x = a / UNITS[i].first;
    // Decimals shrink as the number grows, to hold three digits: 1234 gives "1.23", 123456 gives
    // "123".
    const std::string text = trim_zeros(fmt::format("{:.{}f}", x, x >= 100 ? 0 : x >= 10 ? 1 : 2));
    // Tests the rounded text because `x` itself is still below 1000 at 999.96. The largest unit
    // has nothing above it, so 1e15 stays "1000T".
    if (std::stod(text) >= 1000 && i > 0) {
      --i;  // 999.96K rounds to 1000K: say 1M instead
      continue;
    }
    return fmt::format("{}{}{}", sign, text, UNITS[i].second);
  }
}

std::string fixed_thousands(double v, int decimals) {
  // Rounding comes before grouping, so a carry gets its separator: 999.999 with two decimals
  // becomes "1000.00", then "1,000.00".
  std::string s = fmt::format("{:.{}f}", v, decimals);
  const bool neg = !s.empty() && s[0] == '-';
  const std::size_t begin = neg ? 1 : 0;
  std::size_t end = s.find('.');
  if (end == std::string::npos) end = s.size();
  for (std::size_t k = begin; k < end; ++k) {
    if (s[k] < '0' || s[k] > '9') return s;  // inf, nan
  }
  std::string grouped;
  const std::size_t n = end - begin;
  for (std::size_t i = 0; i < n; ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567 has seven, so before
    // indexes 1 and 4.
    if (i > 0 && (n - i) % 3 == 0) grouped += ',';
    grouped += s[begin + i];
  }
  return std::string(neg ? "-" : "") + grouped + s.substr(end);
}

std::string money(double usd) {
  // Zero is caught here, negative zero too, so it neither takes a minus sign nor falls into the
  // four-decimal branch.
  if (!std::isfinite(usd) || !(std::fabs(usd) > 0)) return "$0.00";
  const char* sign = usd < 0 ? "-" : "";
  if (std::fabs(usd) < 0.01) return fmt::format("{}${:.4f}", sign, std::fabs(usd));
  return fmt::format("{}${}", sign, fixed_thousands(std::fabs(usd), 2));
}

std::string money_short(double usd) {
  if (std::isfinite(usd) && std::fabs(usd) >= SHORT_MONEY_FROM)
    return fmt::format("{}${}", usd < 0 ? "-" : "", compact(std::fabs(usd)));
  return money(usd);
}

namespace {

struct CurrencySign {
  std::string_view code, sign;
  bool whole;
};
// The first entry must stay USD: sign_of returns it for codes it does not find.
constexpr CurrencySign SIGNS[] = {{"USD", "$", false},   {"CNY", "¥", false},  {"EUR", "€", false},
                                  {"JPY", "JP¥", true},  {"GBP", "£", false},  {"KRW", "₩", true},
                                  {"HKD", "HK$", false}, {"TWD", "NT$", false}};

const CurrencySign& sign_of(std::string_view code) {
  for (const CurrencySign& s : SIGNS)
    if (s.code == code) return s;
  return SIGNS[0];
}

}  // namespace

std::string_view currency_sign(std::string_view code) {
  return sign_of(code).sign;
}

bool whole_currency(std::string_view code) {
  return sign_of(code).whole;
}

std::string money_as(double amount, std::string_view code) {
  const CurrencySign& c = sign_of(code);
  if (!std::isfinite(amount) || !(std::fabs(amount) > 0))
    return fmt::format("{}{}", c.sign, c.whole ? "0" : "0.00");
  const char* sign = amount < 0 ? "-" : "";
  const double a = std::fabs(amount);
  if (a < 0.01) return fmt::format("{}{}{:.4f}", sign, c.sign, a);
  // std::round takes halves away from zero, whereas formatting 1234.5 with no decimals would give
  // the even 1234. Amounts below 1 fall through and keep two decimals, so half a yen reads
  // "JP¥0.50".
  if (c.whole && a >= 1) return fmt::format("{}{}{}", sign, c.sign, fixed_thousands(std::round(a), 0));
  return fmt::format("{}{}{}", sign, c.sign, fixed_thousands(a, 2));
}

std::string money_in(double usd, const Display& display, bool short_form) {
  const CurrencySign& c = sign_of(display.code);
  // Tests the resolved code, not the requested one: an unknown code falls back to dollars, and its
  // rate must not scale an amount shown with "$". A zero, negative or NaN rate counts as 1.
  const double rate = c.code == "USD" || !(display.rate > 0) ? 1 : display.rate;
  const double v = usd * rate;
  // The threshold applies after conversion: 2000 dollars at a rate of 7 is 14000 and reads "¥14K".
  if (short_form && std::isfinite(v) && std::fabs(v) >= SHORT_MONEY_FROM)
    return fmt::format("{}{}{}", v < 0 ? "-" : "", c.sign, compact(std::fabs(v)));
  return money_as(v, c.code);
}

int display_width(std::string_view text) {
  int width = 0;
  for (const auto& [at, cp] : code_points(text)) width += columns_of(cp);
  return width;
}

std::string cut_middle(std::string_view text, int width) {
  if (display_width(text) <= width) return std::string(text);
  const int ellipsis = 1;
  if (width <= ellipsis) return width <= 0 ? std::string() : std::string(ELLIPSIS);
  const auto cps = code_points(text);
  const int room = width - ellipsis;
  // The tail keeps the last segment that carries a digit (a date or a version) when it fits in
  // two thirds of the room; otherwise head and tail share the room, the head taking the odd column.
  std::size_t seg = cps.size();
  // Stops just after the last separator; without one, `seg` reaches 0 and the whole name is the
  // segment, which is too wide for the two-thirds test below.
  while (seg > 0) {
    const char32_t cp = cps[seg - 1].second;
    if (cp == '-' || cp == '_' || cp == '.' || cp == ':' || cp == '/' || cp == '@' || cp == ' ') break;
    --seg;
  }
  bool digit = false;
  int seg_width = 0;
  for (std::size_t k = seg; k < cps.size(); ++k) {
    digit = digit || is_digit(cps[k].second);
    seg_width += columns_of(cps[k].second);
  }
  int tail_room = room / 2;
  // For "claude-sonnet-4-5-20250929" at width 16 the room is 15 and half of it 7; the date takes
  // 8, and 24 <= 30, so it is kept whole. At width 12 the room is 11, 24 > 22, and the result is
  // "claude…50929".
  if (digit && seg_width > tail_room && seg_width * 3 <= room * 2) tail_room = seg_width;
  const int head_room = room - tail_room;

  std::size_t head_end = 0;
  for (int used = 0; head_end < cps.size(); ++head_end) {
    const int w = columns_of(cps[head_end].second);
    // A wide character that would overrun its share is left out, so the result can be narrower
    // than `width`.
    if (used + w > head_room) break;
    used += w;
  }
  std::size_t tail_begin = cps.size();
  for (int used = 0; tail_begin > head_end; --tail_begin) {
    const int w = columns_of(cps[tail_begin - 1].second);
    if (used + w > tail_room) break;
    used += w;
  }
  // Cuts fall on the byte where a code point starts, so no character is split.
  const std::size_t head_bytes = head_end < cps.size() ? cps[head_end].first : text.size();
  const std::size_t tail_bytes = tail_begin < cps.size() ? cps[tail_begin].first : text.size();
  return std::string(text.substr(0, head_bytes)) + std::string(ELLIPSIS) +
         std::string(text.substr(tail_bytes));
}

CostKind cost_kind(const Usage& u) {
  // The order of the tests matters: a sum wholly on plan would otherwise end as WithPlan. With 5
  // requests, 2 on plan, 3 unpriced and no cost, the next test gives Unpriced; any positive cost
  // makes it Mixed.
  if (u.requests > 0 && u.plan >= u.requests) return CostKind::Plan;
  if (u.requests > 0 && u.unpriced + u.plan >= u.requests && u.unpriced > 0 && !(u.cost > 0))
    return CostKind::Unpriced;
  if (u.unpriced > 0) return CostKind::Mixed;
  if (u.plan > 0) return CostKind::WithPlan;
  return CostKind::Priced;
}

// A payload of another shape gives an empty set, and add_row then counts all requests without a
// price as unpriced.
std::set<std::string> plan_models(const Json& payload) {
  std::set<std::string> out;
  if (!payload.is_object()) return out;
  const auto kpi = payload.find("kpi_all");
  if (kpi == payload.end() || !kpi->is_object()) return out;
  const auto plans = kpi->find("plan_models");
  if (plans == kpi->end() || !plans->is_array()) return out;
  for (const Json& m : *plans) {
    if (m.is_string()) out.insert(m.get<std::string>());
  }
  return out;
}

void add_row(Usage& into, const Json& row, const std::set<std::string>& plans) {
  if (!row.is_object()) return;
  // A missing or non-numeric field counts as 0, so an incomplete row still adds what it has.
  const auto number = [&](const char* key) {
    const auto v = row.find(key);
    return v != row.end() && v->is_number() ? v->get<double>() : 0.0;
  };
  into.tokens += number("tokens");
  into.cost += number("cost");
  into.requests += static_cast<std::int64_t>(number("requests"));
  const auto without_price = static_cast<std::int64_t>(number("unpriced"));
  const auto model = row.find("model");
  // The row's requests without a price go wholly to one counter, chosen by its model, so `plan`
  // and `unpriced` never share a request. They remain part of `requests`, which cost_kind compares
  // them with.
  const bool plan = model != row.end() && model->is_string() && plans.count(model->get<std::string>()) != 0;
  (plan ? into.plan : into.unpriced) += without_price;
}

Usage fold(const Json& payload, const std::function<bool(const Json& row)>& keep) {
  Usage u;
  if (!payload.is_object()) return u;
  const auto matrix = payload.find("matrix");
  if (matrix == payload.end() || !matrix->is_array()) return u;
  const std::set<std::string> plans = plan_models(payload);
  for (const Json& row : *matrix) {
    // Non-objects are skipped before `keep` runs, so the filter may look up fields directly; an
    // empty `keep` is never called.
    if (!row.is_object() || (keep && !keep(row))) continue;
    add_row(u, row, plans);
  }
  return u;
}

std::string cost_text(const Usage& u, bool english, bool notes, bool short_form, const Display& display) {
  const std::string amount = money_in(u.cost, display, short_form);
  // The Unpriced and Plan words replace the amount even when `notes` is off; `notes` governs just
  // the suffixes of mixed sums.
  switch (cost_kind(u)) {
    case CostKind::Unpriced:
      return english ? "unpriced" : "未计价";
    case CostKind::Plan:
      return english ? "plan" : "套餐";
    case CostKind::Mixed:
      return notes ? amount + (english ? " (partly unpriced)" : "（部分未计价）") : amount;
    case CostKind::WithPlan:
      return notes ? amount + (english ? " (incl. plan)" : "（含套餐）") : amount;
    case CostKind::Priced:
      break;
  }
  return amount;
}

}  // namespace vireon::core::figures
