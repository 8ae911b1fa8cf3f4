#include "report/report.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string_view>
#include <tuple>

#include "core/dates.hpp"

namespace vireon::report {

namespace {

constexpr std::string_view UNKNOWN_DATE = "unknown";

// The numeric members of a matrix row, in output order.
constexpr std::array<const char*, 10> NUMBERS = {"tokens", "cost", "requests", "inp",    "out",
                                                 "cr",     "cw",   "think",    "priced", "unpriced"};

std::vector<std::string> key_members(View view) {
  switch (view) {
    case View::Daily:
    case View::Weekly:
    case View::Monthly:
      return {"date"};
    case View::Session:
      return {"date", "agent", "model", "session"};
    case View::Agents:
      return {"agent"};
    case View::Models:
      return {"model"};
    case View::Limits:
    case View::Blocks:
      break;  // rows of their own (usage_windows.hpp)
  }
  return {};
}

bool valid_date(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  const int y = std::stoi(s.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(s.substr(5, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(s.substr(8, 2)));
  return m >= 1 && m <= 12 && d >= 1 && d <= core::days_in_month(y, m);
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool listed(const std::vector<std::string>& wanted, const std::string& value) {
  if (wanted.empty()) return true;
  const std::string v = lower(value);
  return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return lower(w) == v; });
}

// The Monday of the week a date lies in.
std::string week_start(const std::string& date) {
  const std::int64_t days =
      core::days_from_civil(std::stoi(date.substr(0, 4)), static_cast<unsigned>(std::stoi(date.substr(5, 2))),
                            static_cast<unsigned>(std::stoi(date.substr(8, 2))));
  const std::int64_t monday = days - ((days + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
  const core::Civil c = core::civil_from_days(monday);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.y), c.m, c.d);
  return buf;
}

std::string view_date(View view, const std::string& date) {
  if (date == UNKNOWN_DATE || !valid_date(date)) return date;
  if (view == View::Weekly) return week_start(date);
  if (view == View::Monthly) return date.substr(0, 7);
  return date;
}

std::string member_text(const Json& row, const char* name) {
  auto it = row.find(name);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void add_numbers(Json& into, const Json& row) {
  for (const char* n : NUMBERS) {
    auto it = row.find(n);
    if (it == row.end() || !it->is_number()) continue;
    Json& slot = into[n];
    if (std::string_view(n) == "cost") {
      slot = slot.get<double>() + it->get<double>();
    } else {
      slot = slot.get<std::int64_t>() + it->get<std::int64_t>();
    }
  }
}

Json zero_row(const std::vector<std::string>& keys, const std::vector<std::string>& values) {
  Json row = Json::object();
  for (std::size_t i = 0; i < keys.size(); ++i) row[keys[i]] = values[i];
  for (const char* n : NUMBERS) row[n] = std::string_view(n) == "cost" ? Json(0.0) : Json(std::int64_t{0});
  return row;
}

}  // namespace

const char* view_name(View view) {
  switch (view) {
    case View::Daily:
      return "daily";
    case View::Weekly:
      return "weekly";
    case View::Monthly:
      return "monthly";
    case View::Session:
      return "session";
    case View::Agents:
      return "agents";
    case View::Models:
      return "models";
    case View::Limits:
      return "limits";
    case View::Blocks:
      return "blocks";
  }
  return "daily";
}

std::string usage(bool english) {
  if (english) {
    return "usage: vireon-report [daily|weekly|monthly|session|agents|models|limits|blocks] [--json|--csv]\n"
           "                     [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--agent NAME]... [--model "
           "NAME]...\n"
           "                     [--snapshot] [--lang zh|en]\n";
  }
  return "用法: vireon-report [daily|weekly|monthly|session|agents|models|limits|blocks] [--json|--csv]\n"
         "                   [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--agent 名称]... [--model 名称]...\n"
         "                   [--snapshot] [--lang zh|en]\n";
}

Parsed parse_args(const std::vector<std::string>& args) {
  Parsed p;
  Options& o = p.options;
  bool view_given = false;
  bool format_given = false;
  const auto fail = [&](const std::string& message) {
    p.error = message;
    return p;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    if (arg.rfind("--", 0) == 0) {
      const auto eq = arg.find('=');
      if (eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    const auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (arg == "--since" || arg == "--until") {
      const auto v = value();
      if (!v) return fail(arg + ": missing value (YYYY-MM-DD)");
      if (!valid_date(*v)) return fail(arg + ": not a date YYYY-MM-DD: '" + *v + "'");
      (arg == "--since" ? o.since : o.until) = *v;
    } else if (arg == "--agent" || arg == "--model") {
      const auto v = value();
      if (!v || v->empty()) return fail(arg + ": missing value");
      (arg == "--agent" ? o.agents : o.models).push_back(*v);
    } else if (arg == "--lang") {
      const auto v = value();
      if (!v) return fail("--lang: missing value (zh or en)");
      if (*v != "zh" && *v != "en") return fail("--lang: expected zh or en, got '" + *v + "'");
      o.english = *v == "en";
    } else if (arg == "--json" || arg == "--csv") {
      if (inline_value) return fail(arg + ": takes no value");
      const Format f = arg == "--json" ? Format::JsonDoc : Format::Csv;
      if (format_given && o.format != f) return fail(arg + ": --json and --csv exclude each other");
      o.format = f;
      format_given = true;
    } else if (arg == "--snapshot") {
      if (inline_value) return fail("--snapshot: takes no value");
      o.snapshot = true;
    } else if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return fail(arg + ": unknown option");
    } else {
      static const std::map<std::string, View> VIEWS = {
          {"daily", View::Daily},     {"weekly", View::Weekly}, {"monthly", View::Monthly},
          {"session", View::Session}, {"agents", View::Agents}, {"models", View::Models},
          {"limits", View::Limits},   {"blocks", View::Blocks}};
      auto it = VIEWS.find(arg);
      if (it == VIEWS.end())
        return fail(arg + ": unknown view (daily, weekly, monthly, session, agents, models, limits, blocks)");
      if (view_given) return fail(arg + ": only one view at a time");
      o.view = it->second;
      view_given = true;
    }
  }
  if (o.since && o.until && *o.since > *o.until)
    return fail("--until: " + *o.until + " is before --since " + *o.since);
  return p;
}

Json view_rows(const Json& payload, const Options& options) {
  const std::vector<std::string> keys = key_members(options.view);
  std::map<std::vector<std::string>, std::size_t> index;
  Json rows = Json::array();
  auto matrix = payload.find("matrix");
  if (matrix == payload.end() || !matrix->is_array()) return rows;
  for (const Json& cell : *matrix) {
    if (!cell.is_object()) continue;
    const std::string date = member_text(cell, "date");
    if (options.since || options.until) {
      if (!valid_date(date)) continue;  // an unknown day lies in no range
      if (options.since && date < *options.since) continue;
      if (options.until && date > *options.until) continue;
    }
    if (!listed(options.agents, member_text(cell, "agent"))) continue;
    if (!listed(options.models, member_text(cell, "model"))) continue;
    std::vector<std::string> key;
    for (const std::string& k : keys) {
      key.push_back(k == "date" ? view_date(options.view, member_text(cell, "date"))
                                : member_text(cell, k.c_str()));
    }
    auto [it, fresh] = index.try_emplace(key, rows.size());
    if (fresh) rows.push_back(zero_row(keys, key));
    add_numbers(rows[it->second], cell);
  }
  auto& list = rows.get_ref<Json::array_t&>();
  const bool by_date = options.view == View::Daily || options.view == View::Weekly ||
                       options.view == View::Monthly || options.view == View::Session;
  std::stable_sort(list.begin(), list.end(), [&](const Json& a, const Json& b) {
    if (by_date) {
      // Days in order, the unknown day last; a session view's rows of one day by tokens.
      const std::string da = a["date"].get<std::string>(), db = b["date"].get<std::string>();
      const bool ua = da == UNKNOWN_DATE, ub = db == UNKNOWN_DATE;
      if (da != db) return ua != ub ? ub : da < db;
      if (options.view != View::Session) return false;
    }
    const auto ta = a["tokens"].get<std::int64_t>(), tb = b["tokens"].get<std::int64_t>();
    if (ta != tb) return ta > tb;
    return a.dump() < b.dump();
  });
  return rows;
}

Json totals(const Json& rows) {
  Json t = zero_row({}, {});
  for (const Json& r : rows) add_numbers(t, r);
  return t;
}

Json json_report(const Json& payload, const Options& options, const Json& rows) {
  Json out = Json::object();
  out["view"] = view_name(options.view);
  out["since"] = options.since ? Json(*options.since) : Json(nullptr);
  out["until"] = options.until ? Json(*options.until) : Json(nullptr);
  out["agents"] = options.agents;
  out["models"] = options.models;
  out["generated_at"] = payload.value("generated_at", Json(nullptr));
  out["cny_rate"] = payload.value("cny_rate", Json(nullptr));
  out["rows"] = rows;
  out["totals"] = totals(rows);
  out["scan_errors"] = payload.value("scan_errors", Json::array());
  return out;
}

std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string plain_number(const Json& v) {
  if (v.is_number_float()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v.get<double>());
    return buf;
  }
  return v.dump();
}

std::string csv_report(const Json& rows, View view) {
  std::vector<std::string> columns = key_members(view);
  columns.insert(columns.end(), NUMBERS.begin(), NUMBERS.end());
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) out += (i ? "," : "") + columns[i];
  out += "\r\n";
  for (const Json& r : rows) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) out += ',';
      const auto it = r.find(columns[i]);
      if (it == r.end()) continue;  // a row without the member has an empty cell
      out += it->is_string() ? csv_field(it->get<std::string>()) : plain_number(*it);
    }
    out += "\r\n";
  }
  return out;
}

int display_width(const std::string& text) {
  int width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      len = 2;
      cp = c & 0x1F;
    }
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += len;
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
    width += wide ? 2 : 1;
  }
  return width;
}

std::string grouped(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string compact(std::int64_t n) {
  const double v = static_cast<double>(n);
  const double a = std::fabs(v);
  char buf[32];
  if (a >= 1e9) {
    std::snprintf(buf, sizeof buf, "%.1fB", v / 1e9);
  } else if (a >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.1fM", v / 1e6);
  } else if (a >= 1e3) {
    std::snprintf(buf, sizeof buf, "%.1fK", v / 1e3);
  } else {
    return std::to_string(n);
  }
  return buf;
}

std::string money(double usd, bool short_form) {
  char buf[64];
  if (short_form && std::fabs(usd) >= 1e6) {
    std::snprintf(buf, sizeof buf, "$%.1fM", usd / 1e6);
    return buf;
  }
  if (short_form && std::fabs(usd) >= 1e4) {
    std::snprintf(buf, sizeof buf, "$%.1fK", usd / 1e3);
    return buf;
  }
  const auto cents = static_cast<std::int64_t>(std::llround(usd * 100));
  std::snprintf(buf, sizeof buf, ".%02lld", static_cast<long long>((cents < 0 ? -cents : cents) % 100));
  return "$" + grouped(cents / 100) + buf;
}

namespace {

struct Column {
  std::string member;
  std::string zh, en;
  bool text = false;
  int priority = 0;  // columns with the highest priority go first when the table is too wide
};

std::vector<Column> columns_of(View view) {
  std::vector<Column> cols;
  const std::map<std::string, std::pair<std::string, std::string>> LABELS = {
      {"date", {"日期", "Date"}},         {"agent", {"工具", "Agent"}},
      {"model", {"模型", "Model"}},       {"session", {"会话", "Session"}},
      {"tokens", {"总 Token", "Tokens"}}, {"inp", {"输入", "Input"}},
      {"out", {"输出", "Output"}},        {"cr", {"缓存读", "Cache read"}},
      {"cw", {"缓存写", "Cache write"}},  {"requests", {"请求", "Requests"}},
      {"cost", {"费用", "Cost"}}};
  std::vector<std::string> keys = key_members(view);
  if (view == View::Weekly) {
    cols.push_back({"date", "周(起始)", "Week of", true, 0});
  } else if (view == View::Monthly) {
    cols.push_back({"date", "月份", "Month", true, 0});
  } else {
    int p = 0;
    for (const std::string& k : keys) {
      const int prio = (view == View::Session && k == "model") ? 5 : p;
      cols.push_back({k, LABELS.at(k).first, LABELS.at(k).second, true, prio});
      if (view == View::Session && k == "date") p = 1;
    }
  }
  const std::array<std::pair<const char*, int>, 7> NUMERIC = {
      {{"inp", 3}, {"out", 3}, {"cr", 4}, {"cw", 4}, {"tokens", 0}, {"requests", 2}, {"cost", 0}}};
  for (const auto& [m, prio] : NUMERIC)
    cols.push_back({m, LABELS.at(m).first, LABELS.at(m).second, false, prio});
  return cols;
}

std::string pad(const std::string& s, int width, bool right) {
  const int gap = std::max(0, width - display_width(s));
  return right ? std::string(static_cast<std::size_t>(gap), ' ') + s
               : s + std::string(static_cast<std::size_t>(gap), ' ');
}

std::string cell_text(const Json& row, const Column& c, bool short_form) {
  const auto it = row.find(c.member);
  if (it == row.end()) return {};  // a row without the member has an empty cell
  const Json& v = *it;
  if (c.text) return v.is_string() ? v.get<std::string>() : std::string();
  if (!v.is_number()) return {};
  if (c.member == "cost") return money(v.get<double>(), short_form);
  const std::int64_t n = v.get<std::int64_t>();
  return short_form ? compact(n) : grouped(n);
}

}  // namespace

std::string table_report(const Json& rows, View view, const TableStyle& style) {
  const std::vector<Column> all = columns_of(view);
  Json total = totals(rows);
  const std::string total_label = style.english ? "Total" : "合计";
  constexpr int GAP = 2;

  // Widest text of each column over the header, the rows and the total line.
  const auto measure = [&](const std::vector<Column>& cols, bool short_form) {
    std::vector<int> w;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const Column& c = cols[i];
      int width = display_width(style.english ? c.en : c.zh);
      for (const Json& r : rows) width = std::max(width, display_width(cell_text(r, c, short_form)));
      width = std::max(width, c.text ? (i == 0 ? display_width(total_label) : 0)
                                     : display_width(cell_text(total, c, short_form)));
      w.push_back(width);
    }
    return w;
  };
  const auto sum = [&](const std::vector<int>& w) {
    int s = 0;
    for (int x : w) s += x;
    return s + GAP * static_cast<int>(w.empty() ? 0 : w.size() - 1);
  };

  std::vector<Column> cols = all;
  bool short_form = false;
  std::vector<int> widths = measure(cols, false);
  if (sum(widths) > style.width) {
    short_form = true;
    widths = measure(cols, true);
  }
  // Drop the least important columns until the table fits; the key and the totals stay.
  while (sum(widths) > style.width) {
    int worst = 0;
    for (const Column& c : cols) worst = std::max(worst, c.priority);
    if (worst == 0) break;
    std::vector<Column> kept;
    bool dropped = false;
    for (auto it = cols.rbegin(); it != cols.rend(); ++it) {
      if (!dropped && it->priority == worst) {
        dropped = true;
        continue;
      }
      kept.insert(kept.begin(), *it);
    }
    cols = kept;
    widths = measure(cols, true);
  }

  const std::string bold = style.color ? "\x1b[1m" : "";
  const std::string dim = style.color ? "\x1b[2m" : "";
  const std::string reset = style.color ? "\x1b[0m" : "";
  const auto line = [&](const auto& text_of) {
    std::string out;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (i) out += std::string(GAP, ' ');
      std::string t = text_of(i);
      out += i + 1 == cols.size() && cols[i].text ? t : pad(t, widths[i], !cols[i].text);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  std::string out =
      bold + line([&](std::size_t i) { return style.english ? cols[i].en : cols[i].zh; }) + reset + "\n";
  int rule = sum(widths);
  out += dim + std::string(static_cast<std::size_t>(std::min(rule, style.width)), '-') + reset + "\n";
  for (const Json& r : rows)
    out += line([&](std::size_t i) { return cell_text(r, cols[i], short_form); }) + "\n";
  if (rows.empty()) {
    out += (style.english ? "(no usage in this range)" : "(此范围内没有用量)") + std::string("\n");
  }
  out += dim + std::string(static_cast<std::size_t>(std::min(rule, style.width)), '-') + reset + "\n";
  out += bold + line([&](std::size_t i) {
           if (cols[i].text) return i == 0 ? total_label : std::string();
           return cell_text(total, cols[i], short_form);
         }) +
         reset + "\n";
  return out;
}

}  // namespace vireon::report
