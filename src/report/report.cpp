/*
 * Reads the command line and turns the payload's matrix, one cell per combination of day, agent,
 * model and the like, into a report. parse_args gives the Options, unknown_filter checks the names
 * in them against the data, and view_rows filters the cells and adds them up into one row per key
 * of the view. json_report, csv_report and table_report then write those rows. totals adds rows
 * with the same add_numbers that built them, so sums follow one set of rules. The table keeps its
 * currency in a file-level variable that is set before any cell is formatted.
 */
#include "report/report.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include "core/dates.hpp"
#include "core/figures.hpp"
#include "core/record.hpp"
#include "report/devices.hpp"

namespace vireon::report {

namespace {

// The date of usage whose day is not known. view_date passes it through, no date range holds it,
// and the sort puts it last.
constexpr std::string_view UNKNOWN_DATE = "unknown";

// The numeric members of a matrix row, in output order (the CSV's columns).
constexpr std::array<const char*, 10> NUMBERS = {"tokens", "cost", "requests", "inp",    "out",
                                                 "cr",     "cw",   "think",    "priced", "unpriced"};
// A view row's numbers: the matrix's, then the unpriced requests of plan models (billed by plan).
constexpr std::array<const char*, 11> ROW_NUMBERS = {"tokens", "cost",  "requests", "inp",      "out", "cr",
                                                     "cw",     "think", "priced",   "unpriced", "plan"};

// The members that tell a view's rows apart. view_rows groups by them, and the CSV and the table
// begin with them in this order, so a change here shows in all three.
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
    case View::Devices:
      return {"device"};
    case View::Limits:
    case View::Blocks:
    case View::Projects:
    case View::Hourly:
      break;  // rows of their own (usage_windows.hpp, projects_hours.hpp)
  }
  return {};
}

// Checks shape, digits and calendar, so 2025-04-31 is refused. Others rely on it: dates that pass
// compare correctly as text and can be cut up by position.
bool valid_date(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // All digits are checked before std::stoi runs, which would throw on other text.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  const int y = std::stoi(s.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(s.substr(5, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(s.substr(8, 2)));
  // The month is tested first, so days_in_month is asked only about months 1 to 12.
  return m >= 1 && m <= 12 && d >= 1 && d <= core::days_in_month(y, m);
}

// Changes A to Z only; the bytes of other UTF-8 letters stay as they are.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool listed(const std::vector<std::string>& wanted, const std::string& value) {
  return filter_lists(wanted, value);
}

// The Monday of the week a date lies in.
std::string week_start(const std::string& date) {
  // Needs a date that passed valid_date, since std::stoi throws on text that is no number;
  // view_date sees to that.
  const std::int64_t days =
      core::days_from_civil(std::stoi(date.substr(0, 4)), static_cast<unsigned>(std::stoi(date.substr(5, 2))),
                            static_cast<unsigned>(std::stoi(date.substr(8, 2))));
  // Day 0 gives (0 + 3) % 7 = 3, so its Monday is day -3, 1969-12-29. The + 7 is for days before
  // 1970, where % gives a negative result: day -4, a Sunday, has -1, which becomes 6, and its
  // Monday is day -10.
  const std::int64_t monday = days - ((days + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
  const core::Civil c = core::civil_from_days(monday);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.y), c.m, c.d);
  return buf;
}

// The date a cell is grouped under: 2025-03-05 becomes 2025-03-03 in the weekly view and 2025-03
// in the monthly one. Text that is no date stays whole and forms a row of its own.
std::string view_date(View view, const std::string& date) {
  if (date == UNKNOWN_DATE || !valid_date(date)) return date;
  if (view == View::Weekly) return week_start(date);
  if (view == View::Monthly) return date.substr(0, 7);
  return date;
}

// A count of a row as a 64-bit whole number: beyond the range (a stored unsigned or real value)
// it stops at the limit instead of wrapping.
std::int64_t count_value(const Json& v) {
  // This test has to come first: is_number_integer is true for unsigned values too, and reading
  // one above the signed limit as signed would wrap it.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  const double d = v.get<double>();
  // Only NaN differs from itself; it counts as 0 because casting it to an integer is undefined.
  if (!(d == d)) return 0;
  // 9.2e18 lies just below 2^63, about 9.223e18, so whatever reaches the cast at the end fits.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

// Sums stop at the 64-bit limits, as the dashboard's do: a count of 2^63 in one log line never
// turns a total negative.
void add_numbers(Json& into, const Json& row) {
  // The tools' own costs: a sum of the rows that carry one, null while none does. For their
  // difference from the estimate, the priced rows among them: their own cost
  // (`tool_cost_compared`) and their estimate (`tool_cost_estimate`); a view row's sums carry both on.
  if (const auto tool = row.find("tool_cost"); tool != row.end() && tool->is_number()) {
    // The slot starts as null and becomes a number with the first cost added, which keeps "no tool
    // gave a cost" apart from a cost of 0.
    const auto add = [&into](const char* name, double v) {
      Json& slot = into[name];
      slot = (slot.is_number() ? slot.get<double>() : 0.0) + v;
    };
    const auto number = [&row](const char* name) {
      const auto it = row.find(name);
      return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    add("tool_cost", tool->get<double>());
    // Tells rows that are sums already from matrix cells. Take a priced cell with own cost 2 and
    // estimate 3, and an unpriced one with own cost 5: their row has `tool_cost` 7, compared 2 and
    // estimate 3, and the totals must carry on the 2 and 3 and not compare the 7. A null in such a
    // row adds 0.
    if (row.contains("tool_cost_compared")) {
      add("tool_cost_compared", number("tool_cost_compared"));
      add("tool_cost_estimate", number("tool_cost_estimate"));
    } else if (number("unpriced") == 0) {
      add("tool_cost_compared", tool->get<double>());
      add("tool_cost_estimate", number("cost"));
    }
  }
  // `into` must come from zero_row: its slots are read as numbers, and get would throw on a null
  // one.
  for (const char* n : ROW_NUMBERS) {
    auto it = row.find(n);
    // A member the row lacks, or one that is not a number, leaves the sum as it was.
    if (it == row.end() || !it->is_number()) continue;
    Json& slot = into[n];
    if (std::string_view(n) == "cost") {
      // Cost is the one real number among these; the counts go through add_sat and stay whole.
      slot = slot.get<double>() + it->get<double>();
    } else {
      slot = core::add_sat(count_value(slot), count_value(*it));
    }
  }
}

// The start of each sum. Keys and values are paired by position and must be equally long; totals
// passes none, which leaves the numbers alone.
Json zero_row(const std::vector<std::string>& keys, const std::vector<std::string>& values) {
  Json row = Json::object();
  for (std::size_t i = 0; i < keys.size(); ++i) row[keys[i]] = values[i];
  for (const char* n : ROW_NUMBERS)
    row[n] = std::string_view(n) == "cost" ? Json(0.0) : Json(std::int64_t{0});
  row["tool_cost"] = nullptr;
  row["tool_cost_compared"] = nullptr;
  row["tool_cost_estimate"] = nullptr;
  return row;
}

}  // namespace

// The same words that parse_args accepts, so a view named in the JSON can be typed back as an
// argument.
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
    case View::Projects:
      return "projects";
    case View::Hourly:
      return "hourly";
    case View::Devices:
      return "devices";
  }
  return "daily";
}

std::string usage(bool english) {
  if (english) {
    return "usage: vireon-report [daily|weekly|monthly|session|agents|models|limits|blocks|projects|hourly|\n"
           "                      devices] [--json|--csv]\n"
           "                     [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--agent NAME]... [--model "
           "NAME]...\n"
           "                     [--device NAME]... [--currency CODE [--rate N]] [--snapshot]\n"
           "                     [--lang zh|en] [--version] [--help]\n"
           "       vireon-report statusline < status.json   (Claude Code's status line)\n";
  }
  return "用法: vireon-report [daily|weekly|monthly|session|agents|models|limits|blocks|projects|hourly|\n"
         "                    devices] [--json|--csv]\n"
         "                   [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--agent 名称]... [--model 名称]...\n"
         "                   [--device 名称]... [--currency 货币 [--rate 汇率]] [--snapshot]\n"
         "                   [--lang zh|en] [--version] [--help]\n"
         "      vireon-report statusline < status.json   （Claude Code 的状态栏）\n";
}

namespace {

// --lang as the arguments give it (the last one wins), so that every message, also one about an
// argument before it, is in the chosen language.
bool wants_english(const std::vector<std::string>& args) {
  // Runs ahead of the real parsing and reports nothing: another language than zh or en is refused
  // later by parse_args.
  bool english = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--lang" && i + 1 < args.size()) english = args[i + 1] == "en";
    if (args[i].rfind("--lang=", 0) == 0) english = args[i].substr(7) == "en";
  }
  return english;
}

}  // namespace

// Goes through the arguments once and stops at the first error, with `error` set and the options
// filled only up to there. --help and --version merely set a flag and parsing goes on, so an error
// after them is still reported.
Parsed parse_args(const std::vector<std::string>& args) {
  Parsed p;
  Options& o = p.options;
  o.english = wants_english(args);
  const bool en = o.english;
  bool view_given = false;
  bool format_given = false;
  const auto fail = [&](const std::string& arg, const std::string& zh, const std::string& english) {
    p.error = arg + ": " + (en ? english : zh);
    return p;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    // Splits at the first "=" only: --model=a=b gives the option --model and the value a=b.
    // Arguments without two leading dashes are left whole.
    if (arg.rfind("--", 0) == 0) {
      const auto eq = arg.find('=');
      if (eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    // Takes the text after "=", even an empty one, or else the next argument, which it uses up by
    // moving `i` on. Each option may therefore call it only once.
    const auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (arg == "--since" || arg == "--until") {
      const auto v = value();
      if (!v) return fail(arg, "缺少日期（YYYY-MM-DD）", "missing value (YYYY-MM-DD)");
      if (!valid_date(*v))
        return fail(arg, "不是日期 YYYY-MM-DD：'" + *v + "'", "not a date YYYY-MM-DD: '" + *v + "'");
      (arg == "--since" ? o.since : o.until) = *v;
    } else if (arg == "--agent" || arg == "--model") {
      const auto v = value();
      if (!v || v->empty()) return fail(arg, "缺少名称", "missing value");
      (arg == "--agent" ? o.agents : o.models).push_back(*v);
    } else if (arg == "--device") {
      const auto v = value();
      if (!v || v->empty())
        return fail(arg, "缺少设备名称（本机或其他设备的名称）", "missing value (a device's name)");
      o.devices.push_back(*v);
    } else if (arg == "--lang") {
      const auto v = value();
      if (!v) return fail(arg, "缺少语言（zh 或 en）", "missing value (zh or en)");
      if (*v != "zh" && *v != "en")
        return fail(arg, "应为 zh 或 en，而不是 '" + *v + "'", "expected zh or en, got '" + *v + "'");
      o.english = *v == "en";
    } else if (arg == "--json" || arg == "--csv") {
      if (inline_value) return fail(arg, "不带取值", "takes no value");
      const Format f = arg == "--json" ? Format::JsonDoc : Format::Csv;
      // Giving the same format twice is allowed; only the other one is refused.
      if (format_given && o.format != f)
        return fail(arg, "--json 与 --csv 只能选一个", "--json and --csv exclude each other");
      o.format = f;
      format_given = true;
    } else if (arg == "--currency" || arg == "--rate") {
      const auto v = value();
      if (!v || v->empty())
        return fail(arg,
                    arg == "--rate" ? "缺少汇率（1 美元折合多少）"
                                    : "缺少货币代码（USD、CNY、EUR、JPY、GBP、KRW、HKD、TWD）",
                    arg == "--rate" ? "missing value (units per US dollar)"
                                    : "missing value (USD, CNY, EUR, JPY, GBP, KRW, HKD, TWD)");
      (arg == "--currency" ? o.currency : o.currency_rate) = *v;
    } else if (arg == "--snapshot") {
      if (inline_value) return fail(arg, "不带取值", "takes no value");
      o.snapshot = true;
    } else if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "--version") {
      o.version = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return fail(arg, "未知选项（--help 列出全部选项）", "unknown option (--help lists them)");
    } else {
      // Built at the first view argument and kept for later calls.
      static const std::map<std::string, View> VIEWS = {
          {"daily", View::Daily},     {"weekly", View::Weekly},  {"monthly", View::Monthly},
          {"session", View::Session}, {"agents", View::Agents},  {"models", View::Models},
          {"limits", View::Limits},   {"blocks", View::Blocks},  {"projects", View::Projects},
          {"hourly", View::Hourly},   {"devices", View::Devices}};
      auto it = VIEWS.find(arg);
      if (it == VIEWS.end())
        return fail(
            arg,
            "未知视图（daily、weekly、monthly、session、agents、models、limits、blocks、"
            "projects、hourly、devices）",
            "unknown view (daily, weekly, monthly, session, agents, models, limits, blocks, projects, "
            "hourly, devices)");
      // Also refuses the same view given twice.
      if (view_given) return fail(arg, "一次只能选一个视图", "only one view at a time");
      o.view = it->second;
      view_given = true;
    }
  }
  // Checked after the loop, since the two options may come in either order. Both values passed
  // valid_date, so text order is calendar order; equal days are allowed and mean that single day.
  if (o.since && o.until && *o.since > *o.until)
    return fail("--until", *o.until + " 早于 --since " + *o.since,
                *o.until + " is before --since " + *o.since);
  return p;
}

// Gives the error line for the first filter name that nothing matches, or an empty string. An
// agent also passes when it is in `known_agents`, so one without usage yet leads to an empty
// report and not to an error; a model has to occur in the data.
std::string unknown_filter(const Json& payload, const Options& options,
                           const std::vector<std::string>& known_agents) {
  const auto present = [&](const char* member) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    const auto matrix = payload.find("matrix");
    if (matrix == payload.end() || !matrix->is_array()) return out;
    for (const Json& cell : *matrix) {
      const std::string v = core::text_member(cell, member);
      // The set keeps repeats out, as the same name comes up in many cells.
      if (!v.empty() && seen.insert(v).second) out.push_back(v);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto listing = [&](const std::vector<std::string>& names) {
    constexpr std::size_t MAX_NAMED = 20;
    std::string out;
    // Of 25 names the first 20 are shown, followed by the count of 25.
    for (std::size_t i = 0; i < names.size() && i < MAX_NAMED; ++i) out += (i ? ", " : "") + names[i];
    if (names.size() > MAX_NAMED)
      out += options.english ? " … (" + std::to_string(names.size()) + " in all)"
                             : " …（共 " + std::to_string(names.size()) + " 个）";
    return out;
  };
  // The first filter value that `accepted` does not know, as its error line.
  struct Filter {
    const char* option;
    // Refers to the list inside `options` and does not copy it, so a Filter lives no longer than
    // this call.
    const std::vector<std::string>& wanted;
    std::vector<std::string> present;
    std::vector<std::string> accepted;
    const char *zh, *en;  // what the option names
  };
  Filter filters[] = {{"--agent", options.agents, present("agent"), {}, "工具", "agent"},
                      {"--model", options.models, present("model"), {}, "模型", "model"}};
  // `present` is what the message lists and `accepted` what passes; they differ only for agents.
  filters[0].accepted = filters[0].present;
  filters[0].accepted.insert(filters[0].accepted.end(), known_agents.begin(), known_agents.end());
  filters[1].accepted = filters[1].present;
  for (const Filter& f : filters) {
    for (const std::string& v : f.wanted) {
      // Ignores case just as filter_lists does; otherwise a name could pass here and match nothing
      // there, or the reverse.
      const auto same = [&](const std::string& k) { return lower(k) == lower(v); };
      if (std::any_of(f.accepted.begin(), f.accepted.end(), same)) continue;
      const std::string head = std::string(f.option) + " " + v;
      if (options.english) {
        return head + ": unknown " + f.en + "; " +
               (f.present.empty() ? "the data has no " + std::string(f.en) + " yet"
                                  : std::string(f.en) + "s in the data: " + listing(f.present));
      }
      return head + "：未知的" + f.zh + "；" +
             (f.present.empty() ? "数据中还没有任何" + std::string(f.zh)
                                : "数据中的" + std::string(f.zh) + "：" + listing(f.present));
    }
  }
  return {};
}

// Filters the matrix cells, adds each to the row of its key and sorts the result. Without a matrix
// the list is empty. The filters look at the cell's own day, the grouping at the view's date: in a
// weekly view with --since 2025-03-05, the row of 2025-03-03 holds only the days from the 5th on.
Json view_rows(const Json& payload, const Options& options) {
  const std::vector<std::string> keys = key_members(options.view);
  // Holds positions and not references, because push_back may move the rows in memory. The
  // positions are good until the sort below.
  std::map<std::vector<std::string>, std::size_t> index;
  Json rows = Json::array();
  auto matrix = payload.find("matrix");
  if (matrix == payload.end() || !matrix->is_array()) return rows;
  const std::set<std::string> plans = core::figures::plan_models(payload);
  const DeviceNames devices(payload);
  for (const Json& cell : *matrix) {
    if (!cell.is_object()) continue;
    const std::string date = core::text_member(cell, "date");
    if (options.since || options.until) {
      if (!valid_date(date)) continue;  // an unknown day lies in no range
      if (options.since && date < *options.since) continue;
      if (options.until && date > *options.until) continue;
    }
    if (!listed(options.agents, core::text_member(cell, "agent"))) continue;
    if (!listed(options.models, core::text_member(cell, "model"))) continue;
    if (!devices.listed(options.devices, cell)) continue;
    std::vector<std::string> key;
    for (const std::string& k : keys) {
      // The key's values follow the order of `keys`, as zero_row pairs them by position. Devices
      // are grouped by label, so cells with the same label share a row.
      key.push_back(k == "date"     ? view_date(options.view, core::text_member(cell, "date"))
                    : k == "device" ? devices.label(cell)
                                    : core::text_member(cell, k.c_str()));
    }
    // rows.size() is taken before the row is added, which makes it the index the new row will
    // have; for a known key try_emplace changes nothing and gives the old index.
    auto [it, fresh] = index.try_emplace(key, rows.size());
    if (fresh) rows.push_back(zero_row(keys, key));
    // Taken afresh for each cell, since the reference does not survive a later push_back.
    Json& row = rows[it->second];
    add_numbers(row, cell);
    // Plan requests are counted a second time under `plan` and stay in `unpriced`, so whoever
    // wants the truly unpriced ones must subtract.
    if (plans.count(core::text_member(cell, "model")) != 0) {
      const auto unpriced = cell.find("unpriced");
      if (unpriced != cell.end() && unpriced->is_number_integer())
        row["plan"] = row["plan"].get<std::int64_t>() + unpriced->get<std::int64_t>();
    }
  }
  auto& list = rows.get_ref<Json::array_t&>();
  const bool by_date = options.view == View::Daily || options.view == View::Weekly ||
                       options.view == View::Monthly || options.view == View::Session;
  // Dated views go by day, the others by tokens from high to low. The comparison has to be a
  // strict order, so equal rows must give false.
  std::stable_sort(list.begin(), list.end(), [&](const Json& a, const Json& b) {
    if (by_date) {
      // Days in order, the unknown day last; a session view's rows of one day by tokens.
      const std::string da = a["date"].get<std::string>(), db = b["date"].get<std::string>();
      const bool ua = da == UNKNOWN_DATE, ub = db == UNKNOWN_DATE;
      // When just one date is unknown, a comes first exactly if b is the unknown one.
      if (da != db) return ua != ub ? ub : da < db;
      if (options.view != View::Session) return false;
    }
    const auto ta = a["tokens"].get<std::int64_t>(), tb = b["tokens"].get<std::int64_t>();
    if (ta != tb) return ta > tb;
    // Equal tokens are settled by the rows' text, so the order does not hang on that of the
    // matrix.
    return a.dump() < b.dump();
  });
  return rows;
}

// Takes rows as view_rows gives them; no rows give zeros, with null for the tools' costs.
Json totals(const Json& rows) {
  Json t = zero_row({}, {});
  for (const Json& r : rows) add_numbers(t, r);
  return t;
}

// Repeats the filters beside the figures, so the document says what it covers. Bounds that were
// not given are null, and facts the payload lacks become null or, for the scan errors, an empty
// list.
Json json_report(const Json& payload, const Options& options, const Json& rows) {
  Json out = Json::object();
  out["view"] = view_name(options.view);
  out["since"] = options.since ? Json(*options.since) : Json(nullptr);
  out["until"] = options.until ? Json(*options.until) : Json(nullptr);
  out["agents"] = options.agents;
  out["models"] = options.models;
  out["devices"] = options.devices;
  out["generated_at"] = payload.value("generated_at", Json(nullptr));
  out["cny_rate"] = payload.value("cny_rate", Json(nullptr));
  out["rows"] = rows;
  out["totals"] = totals(rows);
  out["scan_errors"] = payload.value("scan_errors", Json::array());
  return out;
}

// Quotes only where a comma, quote or line break would split the field, and doubles the quotes
// inside: 5" wide becomes "5"" wide".
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Real numbers get six fixed decimals and no exponent, so 0.5 is 0.500000 and a tiny cost does not
// turn into 1e-05. Other values are written as JSON.
std::string plain_number(const Json& v) {
  if (v.is_number_float()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v.get<double>());
    return buf;
  }
  return v.dump();
}

// Key members, then the matrix numbers, then `extra`, whose cells must already be in the rows
// under those names. `plan` is not among the columns.
std::string csv_report(const Json& rows, View view, const std::vector<std::string>& extra) {
  std::vector<std::string> columns = key_members(view);
  columns.insert(columns.end(), NUMBERS.begin(), NUMBERS.end());
  columns.insert(columns.end(), extra.begin(), extra.end());
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) out += (i ? "," : "") + columns[i];
  out += "\r\n";
  for (const Json& r : rows) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) out += ',';
      const auto it = r.find(columns[i]);
      if (it == r.end() || it->is_null()) continue;  // a row without the member has an empty cell
      out += it->is_string() ? csv_field(it->get<std::string>()) : plain_number(*it);
    }
    out += "\r\n";
  }
  return out;
}

int display_width(const std::string& text) {
  return core::figures::display_width(text);
}

// A comma goes before a digit when the digits left, itself included, are a multiple of three: in
// 1234567 at six and at three left, giving 1,234,567. The sign is added last, so it is never
// counted as a digit.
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
  return core::figures::compact(static_cast<double>(n));
}

std::string money(double usd, bool short_form) {
  return short_form ? core::figures::money_short(usd) : core::figures::money(usd);
}

namespace {
// The currency the table being written shows its costs in.
core::figures::Display TABLE_DISPLAY;
}  // namespace

// The cost as a person reads it: the amount, or "未计价" / "套餐" where nothing has a price.
std::string cost_cell(const Json& row, bool short_form, bool english) {
  const auto number = [&](const char* key) -> double {
    const auto it = row.find(key);
    return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  core::figures::Usage u;
  u.tokens = number("tokens");
  u.cost = number("cost");
  u.requests = static_cast<std::int64_t>(number("requests"));
  u.plan = static_cast<std::int64_t>(number("plan"));
  // Splits the count that holds both: 5 unpriced with 3 of plan become 3 plan and 2 unpriced.
  u.unpriced = static_cast<std::int64_t>(number("unpriced")) - u.plan;
  // The row's cost is in dollars; the currency comes from TABLE_DISPLAY, which table_report sets,
  // and not from an argument.
  return core::figures::cost_text(u, english, /*notes=*/false, short_form, TABLE_DISPLAY);
}

namespace {

// A table column with its two headings and the rules for giving way when space is short. `cap` is
// the one member table_report changes while fitting; the rest is set by columns_of.
struct Column {
  std::string member;
  std::string zh, en;
  bool text = false;
  int priority = 0;       // columns with the highest priority go first when the table is too wide
  bool cuttable = false;  // a name that may be cut in the middle to fit
  int cap = 0;            // the name's width once cut; 0 while it is whole
};

// Names are cut no narrower than this before further columns go.
constexpr int MIN_NAME_WIDTH = 14;
// Numeric columns dropped before any name is cut: the token breakdown.
constexpr int BREAKDOWN_PRIORITY = 3;

// The order here is the order on screen: keys, the token breakdown, then tokens, requests and
// cost.
std::vector<Column> columns_of(View view) {
  std::vector<Column> cols;
  const std::map<std::string, std::pair<std::string, std::string>> LABELS = {
      {"date", {"日期", "Date"}},         {"agent", {"工具", "Agent"}},
      {"model", {"模型", "Model"}},       {"session", {"会话", "Session"}},
      {"tokens", {"总 Token", "Tokens"}}, {"inp", {"输入", "Input"}},
      {"out", {"输出", "Output"}},        {"cr", {"缓存读", "Cache read"}},
      {"cw", {"缓存写", "Cache write"}},  {"requests", {"请求", "Requests"}},
      {"cost", {"费用", "Cost"}},         {"device", {"设备", "Device"}}};
  std::vector<std::string> keys = key_members(view);
  // Both views keep their date in the member `date`, so only the heading tells that it stands for
  // a week or a month.
  if (view == View::Weekly) {
    cols.push_back({"date", "周(起始)", "Week of", true, 0});
  } else if (view == View::Monthly) {
    cols.push_back({"date", "月份", "Month", true, 0});
  } else {
    // The session view keeps its model longest: without it one session's models look like
    // identical rows. The agent goes first, the session id after the request count.
    for (const std::string& k : keys) {
      const int prio = view != View::Session ? 0 : k == "agent" ? 2 : k == "session" ? 1 : 0;
      // Only agent and model names may be cut; dates, session ids and devices are shown whole or,
      // where their priority allows it, dropped.
      cols.push_back({k, LABELS.at(k).first, LABELS.at(k).second, true, prio, k == "agent" || k == "model"});
    }
  }
  // Among equals the rightmost goes first, so the breakdown leaves as cw, cr, out, inp. Only then
  // are names cut, and after that `requests` goes. Tokens and cost have priority 0 and stay.
  const std::array<std::pair<const char*, int>, 7> NUMERIC = {
      {{"inp", 3}, {"out", 3}, {"cr", 4}, {"cw", 4}, {"tokens", 0}, {"requests", 2}, {"cost", 0}}};
  for (const auto& [m, prio] : NUMERIC)
    cols.push_back({m, LABELS.at(m).first, LABELS.at(m).second, false, prio});
  return cols;
}

// Fills up to the width and never cuts; text that is already wider is returned whole.
std::string pad(const std::string& s, int width, bool right) {
  const int gap = std::max(0, width - display_width(s));
  return right ? std::string(static_cast<std::size_t>(gap), ' ') + s
               : s + std::string(static_cast<std::size_t>(gap), ' ');
}

// Used both to measure and to print, so a column is as wide as what is later written in it.
std::string cell_text(const Json& row, const Column& c, bool short_form, bool english) {
  const auto it = row.find(c.member);
  if (it == row.end()) return {};  // a row without the member has an empty cell
  const Json& v = *it;
  if (c.text) {
    const std::string s = v.is_string() ? v.get<std::string>() : std::string();
    return c.cap > 0 ? core::figures::cut_middle(s, c.cap) : s;
  }
  if (!v.is_number()) return {};
  // The cost needs the whole row and not just its cell, because words may stand there when
  // requests have no price.
  if (c.member == "cost") return cost_cell(row, short_form, english);
  const std::int64_t n = v.get<std::int64_t>();
  return short_form ? core::figures::compact(static_cast<double>(n)) : grouped(n);
}

}  // namespace

// Measures the table, makes it narrower step by step until it fits, then prints it with the same
// cell texts. The rows themselves are not changed.
std::string table_report(const Json& rows, View view, const TableStyle& style) {
  // Has to come before the first measuring: cost_cell reads it, and another currency would give
  // other widths.
  TABLE_DISPLAY = style.display;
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
      for (const Json& r : rows)
        width = std::max(width, display_width(cell_text(r, c, short_form, style.english)));
      // The total line has its label in the first column and blanks in the other text columns, so
      // those need no room for it; numeric totals are often the widest cells.
      width = std::max(width, c.text ? (i == 0 ? display_width(total_label) : 0)
                                     : display_width(cell_text(total, c, short_form, style.english)));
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
  // Short numbers are the first step and cost no column; once chosen they hold for the whole
  // table.
  if (sum(widths) > style.width) {
    short_form = true;
    widths = measure(cols, true);
  }
  // Until the table fits: the token breakdown goes, then long names are cut in the middle, then
  // the less important columns go; the key and the totals stay.
  while (sum(widths) > style.width) {
    int worst = 0;
    for (const Column& c : cols) worst = std::max(worst, c.priority);
    // While a breakdown column is left, the highest priority is 3 or 4 and this is skipped, so
    // names stay whole until the breakdown is gone.
    if (worst < BREAKDOWN_PRIORITY) {
      std::size_t widest = cols.size();
      for (std::size_t i = 0; i < cols.size(); ++i) {
        // A name is not cut below its heading, as the heading is printed whole and would keep the
        // column that wide anyway.
        const int floor = std::max(MIN_NAME_WIDTH, display_width(style.english ? cols[i].en : cols[i].zh));
        if (cols[i].cuttable && widths[i] > floor && (widest == cols.size() || widths[i] > widths[widest]))
          widest = i;
      }
      if (widest < cols.size()) {
        const int floor =
            std::max(MIN_NAME_WIDTH, display_width(style.english ? cols[widest].en : cols[widest].zh));
        // With a width of 100, a table of 110 and a widest name of 40, the cap is 30. If the table
        // were 140 wide, the 0 left would be raised to the floor, and the next pass turns to
        // another name or column.
        cols[widest].cap = std::max(floor, widths[widest] - (sum(widths) - style.width));
        widths = measure(cols, true);
        continue;
      }
    }
    // Only columns that must stay are left, so the table is printed wider than asked.
    if (worst == 0) break;
    std::vector<Column> kept;
    bool dropped = false;
    // Walks from the right and leaves out the first column of the worst priority; inserting at the
    // front keeps the others in order.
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
      // A text column at the end gets no padding, as nothing follows it that would have to line
      // up.
      out += i + 1 == cols.size() && cols[i].text ? t : pad(t, widths[i], !cols[i].text);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  std::string out =
      bold + line([&](std::size_t i) { return style.english ? cols[i].en : cols[i].zh; }) + reset + "\n";
  int rule = sum(widths);
  // Cut to the allowed width, so the rule stays on one line even when the table could not be made
  // to fit.
  out += dim + std::string(static_cast<std::size_t>(std::min(rule, style.width)), '-') + reset + "\n";
  for (const Json& r : rows)
    out += line([&](std::size_t i) { return cell_text(r, cols[i], short_form, style.english); }) + "\n";
  // The total line follows even then, with its zeros.
  if (rows.empty()) {
    out += (style.english ? "(no usage in this range)" : "(此范围内没有用量)") + std::string("\n");
  }
  out += dim + std::string(static_cast<std::size_t>(std::min(rule, style.width)), '-') + reset + "\n";
  // Blank text cells are still padded, which keeps the sums under their columns.
  out += bold + line([&](std::size_t i) {
           if (cols[i].text) return i == 0 ? total_label : std::string();
           return cell_text(total, cols[i], short_form, style.english);
         }) +
         reset + "\n";
  return out;
}

// An empty list means no filter. Otherwise the whole name must match, apart from the case of A to
// Z: "ABC" finds "abc" but not "abcd".
bool filter_lists(const std::vector<std::string>& wanted, const std::string& value) {
  if (wanted.empty()) return true;
  const std::string v = lower(value);
  return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return lower(w) == v; });
}

}  // namespace vireon::report
