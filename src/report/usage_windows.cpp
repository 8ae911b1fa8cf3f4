/*
 * Selects the limits or blocks of a payload, judges them against the current time and writes them
 * as JSON, CSV or a table. window_report gets its rows from limits_rows or blocks_rows and passes
 * those same rows to the chosen format; the table and JSON of the blocks view also add open blocks
 * and weekly windows read straight from the payload. The payload itself is not changed: rows are
 * copies in which `expired` or `active` is set anew. Small accessors give an empty or zero value
 * for absent members, so a partial payload still yields a report.
 */
#include "report/usage_windows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "report/projects_hours.hpp"

namespace vireon::report {

namespace {

constexpr int GAP = 2;

// No value means the time is missing or unreadable; callers have to treat that as unknown and not
// as time zero.
std::optional<double> moment(const Json& row, const char* name) {
  const std::string t = core::text_member(row, name);
  if (t.empty()) return std::nullopt;
  return core::parse_iso(t);
}

double number_member(const Json& row, const char* name) {
  const auto it = row.find(name);
  return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Only JSON integers count here: 1200 is read as 1200, but 1200.0 and "1200" give 0, whereas
// number_member accepts 1200.0.
std::int64_t count_member(const Json& row, const char* name) {
  const auto it = row.find(name);
  return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Only A to Z change, so the bytes of multi-byte characters pass through untouched and the locale
// plays no part.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool wanted_agent(const Options& o, const std::string& agent) {
  const std::string a = ascii_lower(agent);
  return o.agents.empty() || std::any_of(o.agents.begin(), o.agents.end(),
                                         [&](const std::string& w) { return ascii_lower(w) == a; });
}

// Returns a reference into `payload`, or to a static empty object, so callers can look up members
// without a null check; the payload must outlive the reference. Both iterators compared come from
// `payload`, even when it is not an object.
const Json& blocks_member(const Json& payload) {
  static const Json EMPTY = Json::object();
  const auto it = payload.is_object() ? payload.find("blocks") : payload.end();
  return it != payload.end() && it->is_object() ? *it : EMPTY;
}

const Json& list_member(const Json& obj, const char* name) {
  static const Json EMPTY = Json::array();
  if (!obj.is_object()) return EMPTY;
  const auto it = obj.find(name);
  return it != obj.end() && it->is_array() ? *it : EMPTY;
}

// The open blocks of the wanted families that are still open at `now`.
Json open_blocks(const Json& payload, const Options& options, double now) {
  Json out = Json::array();
  for (const Json& a : list_member(blocks_member(payload), "active")) {
    // A block whose end cannot be read is left out, since nothing shows it to be open; one that
    // ends exactly at `now` is closed.
    const auto end = moment(a, "end");
    if (end && *end > now && wanted_agent(options, core::text_member(a, "agent"))) out.push_back(a);
  }
  return out;
}

// "2025-03-02T05:00:00+08:00" as "2025-03-02 05:00"; other texts as they are.
std::string short_time(const std::string& iso) {
  // The length and the 'T' at position 10 make sure that both cuts below stay in range and hit the
  // date and the HH:MM part.
  if (iso.size() < 16 || iso[10] != 'T') return iso;
  return iso.substr(0, 10) + " " + iso.substr(11, 5);
}

// A span of whole minutes as "45m", "2h05m" or "3d04h".
std::string span_text(std::int64_t minutes) {
  if (minutes < 0) minutes = 0;
  char buf[48];
  if (minutes < 60) {
    std::snprintf(buf, sizeof buf, "%lldm", static_cast<long long>(minutes));
  } else if (minutes < 24 * 60) {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(minutes / 60),
                  static_cast<long long>(minutes % 60));
  } else {
    // 4560 minutes is 3 * 1440 + 240, which gives "3d04h"; minutes beyond the last whole hour are
    // dropped at this scale.
    std::snprintf(buf, sizeof buf, "%lldd%02lldh", static_cast<long long>(minutes / 1440),
                  static_cast<long long>(minutes % 1440 / 60));
  }
  return buf;
}

std::string percent_text(double p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", p);
  return buf;
}

// A table whose cells are already texts: aligned, the least important columns (highest
// `priority`) dropped until it fits the width.
struct Col {
  std::string head;
  bool right = false;
  // Zero marks a column that is never dropped; among the others the larger number goes first.
  int priority = 0;
};

// Takes columns and rows by value because it erases from them. Each row, and a total that is not
// empty, must bring one cell per column, as cells are reached by column index. An empty total
// means no total line.
std::string aligned_table(std::vector<Col> cols, std::vector<std::vector<std::string>> rows,
                          const std::vector<std::string>& total, const TableStyle& style,
                          const std::string& empty_line) {
  const auto widths = [&] {
    std::vector<int> w(cols.size(), 0);
    for (std::size_t i = 0; i < cols.size(); ++i) {
      w[i] = display_width(cols[i].head);
      for (const auto& r : rows) w[i] = std::max(w[i], display_width(r[i]));
      if (!total.empty()) w[i] = std::max(w[i], display_width(total[i]));
    }
    return w;
  };
  std::vector<std::string> tot = total;
  std::vector<int> w = widths();
  const auto sum = [&] {
    int s = 0;
    for (int x : w) s += x;
    // Three columns of 5, 6 and 4 take 15 + 2 * 2 = 19. No columns is a separate case because
    // size() - 1 is unsigned and would wrap.
    return s + GAP * static_cast<int>(w.empty() ? 0 : w.size() - 1);
  };
  while (sum() > style.width) {
    int worst = 0;
    for (const Col& c : cols) worst = std::max(worst, c.priority);
    // Only columns of priority 0 are left, so the table stays wider than asked rather than lose
    // one of them.
    if (worst == 0) break;
    std::size_t drop = 0;
    // Searches from the right, so that of several columns with the same priority the rightmost
    // goes first.
    for (std::size_t i = cols.size(); i-- > 0;) {
      if (cols[i].priority == worst) {
        drop = i;
        break;
      }
    }
    cols.erase(cols.begin() + static_cast<std::ptrdiff_t>(drop));
    for (auto& r : rows) r.erase(r.begin() + static_cast<std::ptrdiff_t>(drop));
    if (!tot.empty()) tot.erase(tot.begin() + static_cast<std::ptrdiff_t>(drop));
    w = widths();
  }
  const std::string bold = style.color ? "\x1b[1m" : "";
  const std::string dim = style.color ? "\x1b[2m" : "";
  const std::string reset = style.color ? "\x1b[0m" : "";
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) out += std::string(GAP, ' ');
      // Padding goes by display width, not by bytes: "工具" is six bytes in UTF-8 but takes four
      // columns on a terminal, so counting bytes would put the columns out of line.
      const int gap = std::max(0, w[i] - display_width(cells[i]));
      const std::string pad(static_cast<std::size_t>(gap), ' ');
      out += cols[i].right ? pad + cells[i] : cells[i] + pad;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::vector<std::string> heads;
  for (const Col& c : cols) heads.push_back(c.head);
  const std::string rule =
      dim + std::string(static_cast<std::size_t>(std::min(sum(), style.width)), '-') + reset + "\n";
  std::string out = bold + line(heads);
  // line() ends its text with a line break; the reset goes in just before it, so that bold does
  // not run on into the next line.
  if (!bold.empty()) out.insert(out.size() - 1, reset);
  out += rule;
  for (const auto& r : rows) out += line(r);
  // The heads and the rule are printed even without rows, with this message in place of the body.
  if (rows.empty()) out += empty_line + "\n";
  if (!tot.empty()) {
    out += rule;
    out += line(tot);
  }
  return out;
}

std::string tokens_text(std::int64_t n, bool short_form) {
  return short_form ? compact(n) : grouped(n);
}

std::string limits_table(const Json& rows, const TableStyle& style, double now, const std::string& zone) {
  const bool en = style.english;
  const std::string z = " (" + zone + ")";
  // In a narrow terminal the time of the report goes first and the reset time second; the time
  // left stays, as its priority is 0.
  std::vector<Col> cols = {{en ? "Agent" : "工具", false, 0}, {en ? "Window" : "窗口", false, 0},
                           {en ? "Used" : "已用", true, 0},   {(en ? "Resets" : "重置") + z, false, 1},
                           {en ? "In" : "剩余时间", true, 0}, {(en ? "Seen" : "报告于") + z, false, 2},
                           {en ? "State" : "状态", false, 0}};
  std::vector<std::vector<std::string>> cells;
  for (const Json& r : rows) {
    const auto resets = moment(r, "resets_at");
    // limits_rows has put a boolean here, so this typed read does not meet another type and throw.
    const bool expired = r.value("expired", false);
    std::string in;
    // Rounded up: 61 seconds left shows as "2m", and a limit that is still current does not show
    // as "0m".
    if (resets && !expired) in = span_text(static_cast<std::int64_t>(std::ceil((*resets - now) / 60)));
    cells.push_back({core::text_member(r, "agent"), core::text_member(r, "window"),
                     percent_text(number_member(r, "used_percent")),
                     short_time(core::text_member(r, "resets_at")), in,
                     short_time(core::text_member(r, "seen_at")),
                     expired ? (en ? "expired" : "已过期") : (en ? "current" : "当前")});
  }
  return aligned_table(cols, cells, {}, style,
                       en ? "(no tool has reported its limits)" : "(没有工具报告过额度)");
}

std::string blocks_table(const Json& payload, const Json& rows, const Options& options,
                         const TableStyle& style, double now) {
  const bool en = style.english;
  const Json totals = blocks_totals(rows);
  const auto build = [&](bool short_form) {
    std::vector<std::vector<std::string>> cells;
    for (const Json& r : rows) {
      cells.push_back(
          {core::text_member(r, "agent"), short_time(core::text_member(r, "start")),
           short_time(core::text_member(r, "end")), tokens_text(count_member(r, "tokens"), short_form),
           money(number_member(r, "cost"), short_form), tokens_text(count_member(r, "requests"), short_form),
           r.value("active", false) ? (en ? "active" : "进行中") : ""});
    }
    return cells;
  };
  // The end goes first when space is short, then the requests. The last column has no head and
  // carries only the mark of an open block.
  const std::vector<Col> cols = {{en ? "Agent" : "工具", false, 0},
                                 {(en ? "Start (" : "开始 (") + zone_label(payload) + ")", false, 0},
                                 {en ? "End" : "结束", false, 2},
                                 {en ? "Tokens" : "总 Token", true, 0},
                                 {en ? "Cost" : "费用", true, 0},
                                 {en ? "Requests" : "请求", true, 1},
                                 {"", false, 0}};
  const auto total_line = [&](bool short_form) {
    return std::vector<std::string>{en ? "Total" : "合计",
                                    "",
                                    "",
                                    tokens_text(count_member(totals, "tokens"), short_form),
                                    money(number_member(totals, "cost"), short_form),
                                    tokens_text(count_member(totals, "requests"), short_form),
                                    ""};
  };
  // Full figures when they fit, else K/M/B.
  int full = 0;
  // The widest row with full figures is measured against the terminal; seven cells have six gaps
  // between them. One choice holds for the whole table, so full and shortened numbers do not mix
  // within a column.
  for (const auto& r : build(false)) {
    int width = GAP * 6;
    for (const auto& c : r) width += display_width(c);
    full = std::max(full, width);
  }
  const bool short_form = full > style.width;
  std::string out =
      aligned_table(cols, build(short_form), total_line(short_form), style,
                    en ? "(no usage with a known time in the last 7 days)" : "(近 7 天没有带时间的用量)");

  // The open block of each family, then each family's weekly window.
  const Json& blocks = blocks_member(payload);
  for (const Json& a : open_blocks(payload, options, now)) {
    const std::string agent = core::text_member(a, "agent");
    const std::string end = short_time(core::text_member(a, "end")).substr(11);
    const std::string elapsed = span_text(count_member(a, "elapsed_minutes"));
    const std::string left = span_text(count_member(a, "remaining_minutes"));
    const std::string tokens = compact(count_member(a, "tokens"));
    // The rate may have a fraction, so it is read as a number and then truncated; count_member
    // would turn a fractional rate into 0.
    const std::string rate = compact(static_cast<std::int64_t>(number_member(a, "tokens_per_hour")));
    const std::string projected = compact(count_member(a, "projected_tokens"));
    const std::string cost = money(number_member(a, "cost"), true);
    const std::string cost_rate = money(number_member(a, "cost_per_hour"), true);
    const std::string cost_projected = money(number_member(a, "projected_cost"), true);
    out += en ? "Current block " + agent + ": " + elapsed + " in, " + left + " left; " + tokens +
                    " tokens, " + cost + "; " + rate + " tokens/h, " + cost_rate + "/h; at this rate " +
                    projected + " tokens, " + cost_projected + " by " + end + "\n"
              : "当前块 " + agent + "：已过 " + elapsed + "，剩 " + left + "；" + tokens + " token，" + cost +
                    "；每小时 " + rate + " token、" + cost_rate + "；按此速度到 " + end + " 约 " + projected +
                    " token、" + cost_projected + "\n";
  }
  // Only the agent filter applies to these windows and to the open blocks above; --since and
  // --until select just the rows of the table.
  for (const Json& w : list_member(blocks, "weekly")) {
    const std::string agent = core::text_member(w, "agent");
    if (!wanted_agent(options, agent)) continue;
    const bool tool = w.value("from_tool", false);
    const std::string span =
        short_time(core::text_member(w, "start")) + " – " + short_time(core::text_member(w, "end"));
    const std::string tokens = compact(count_member(w, "tokens"));
    const std::string cost = money(number_member(w, "cost"), true);
    out += en ? "Week " + agent + " (" + (tool ? "the tool's reset" : "from Monday") + "): " + span + ", " +
                    tokens + " tokens, " + cost + "\n"
              : "本周 " + agent + "（" + (tool ? "按工具报告的重置" : "自周一起") + "）：" + span + "，" +
                    tokens + " token，" + cost + "\n";
  }
  return out;
}

}  // namespace

bool is_window_view(View view) {
  return view == View::Limits || view == View::Blocks;
}

Json limits_rows(const Json& payload, const Options& options, double now) {
  Json rows = Json::array();
  for (const Json& l : list_member(payload, "limits")) {
    if (!l.is_object() || !wanted_agent(options, core::text_member(l, "agent"))) continue;
    Json row = l;
    // Expired once the reset has passed, or without one once a whole window has passed since.
    bool expired = l.value("expired", false);
    if (const auto resets = moment(l, "resets_at")) {
      expired = *resets <= now;
    } else if (const auto seen = moment(l, "seen_at"); seen && count_member(l, "window_minutes") > 0) {
      // The length is in minutes and the times in seconds: a 300-minute window seen at 10:00
      // counts as expired from 15:00 on.
      expired = *seen + static_cast<double>(count_member(l, "window_minutes")) * 60 <= now;
    }
    row["expired"] = expired;
    rows.push_back(std::move(row));
  }
  return rows;
}

Json blocks_rows(const Json& payload, const Options& options, double now) {
  Json rows = Json::array();
  const Json& blocks = blocks_member(payload);
  for (const Json& b : list_member(blocks, "rows")) {
    if (!b.is_object() || !wanted_agent(options, core::text_member(b, "agent"))) continue;
    // The first ten characters are the date as YYYY-MM-DD, so comparing texts compares days, and
    // both bounds are inclusive. A block without a start has an empty day: it is dropped when
    // --since is given but passes --until.
    const std::string day = core::text_member(b, "start").substr(0, 10);
    if (options.since && day < *options.since) continue;
    if (options.until && day > *options.until) continue;
    Json row = b;
    const auto start = moment(b, "start"), end = moment(b, "end");
    // The start belongs to the block and the end does not, so at the moment one block ends and the
    // next begins only the later one is active. An unreadable time gives false.
    row["active"] = start && end && *start <= now && now < *end;
    rows.push_back(std::move(row));
  }
  return rows;
}

Json blocks_totals(const Json& rows) {
  std::int64_t tokens = 0, requests = 0;
  double cost = 0;
  for (const Json& r : rows) {
    tokens += count_member(r, "tokens");
    requests += count_member(r, "requests");
    cost += number_member(r, "cost");
  }
  Json t = Json::object();
  t["tokens"] = tokens;
  t["cost"] = cost;
  t["requests"] = requests;
  t["blocks"] = rows.size();
  return t;
}

// A view other than Limits takes the blocks path here, so is_window_view should have been true for
// it before the call.
std::string window_report(const Json& payload, const Options& options, const TableStyle& style, double now) {
  const bool limits = options.view == View::Limits;
  const Json rows = limits ? limits_rows(payload, options, now) : blocks_rows(payload, options, now);
  if (options.format == Format::JsonDoc) {
    Json out = Json::object();
    out["view"] = view_name(options.view);
    out["generated_at"] = payload.value("generated_at", Json(nullptr));
    if (limits) {
      out["limits"] = rows;
    } else {
      const Json& blocks = blocks_member(payload);
      out["rows"] = rows;
      out["totals"] = blocks_totals(rows);
      Json weekly = Json::array();
      for (const Json& w : list_member(blocks, "weekly"))
        if (wanted_agent(options, core::text_member(w, "agent"))) weekly.push_back(w);
      // Filtered by agent and time but not by --since or --until, so a block can appear here and
      // be absent from "rows".
      out["active"] = open_blocks(payload, options, now);
      out["weekly"] = std::move(weekly);
    }
    return out.dump(2) + "\n";
  }
  if (options.format == Format::Csv) {
    return limits ? csv_of(rows, {"agent", "window", "window_minutes", "used_percent", "resets_at", "seen_at",
                                  "expired"})
                  : csv_of(rows, {"agent", "start", "end", "tokens", "cost", "requests", "active"});
  }
  return limits ? limits_table(rows, style, now, zone_label(payload))
                : blocks_table(payload, rows, options, style, now);
}

}  // namespace vireon::report
