/*
 * Turns the payload's project and hour rows into the whole output of the two usage views.
 * usage_report leads: the payload rows are filtered, merged by project or by weekday and hour, and
 * summed, and the JSON, CSV or table is written from that one list of merged rows. The session
 * total is the exception: it goes back to the filtered payload rows, because merged rows hold only
 * counts. The hourly view also sets its sums against the matrix to find the usage that has no
 * known time. Both tables are laid out by the same aligner, and no state is kept between calls.
 */
#include "report/projects_hours.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "core/clock.hpp"
#include "core/figures.hpp"
#include "core/record.hpp"

namespace vireon::report {

namespace {

// Blanks between two table columns. projects_table reckons the room for names with it and
// `aligned` prints with it, so both must use the same value.
constexpr int GAP = 2;

// A missing, null or text member counts as 0. Whole numbers are read directly, as a detour through
// double would lose digits above 2^53; a real value loses its fraction.
std::int64_t count_of(const Json& row, const char* name) {
  const auto it = row.find(name);
  if (it == row.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return static_cast<std::int64_t>(it->get<double>());
}

double number_of(const Json& row, const char* name) {
  const auto it = row.find(name);
  return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Looks at the shape only, which is what the text comparisons in `filtered` rest on.
bool is_day(const std::string& s) {
  return s.size() == 10 && s[4] == '-' && s[7] == '-';
}

// The rows of a payload list member that pass the filters; an undated row only without dates.
std::vector<const Json*> filtered(const Json& payload, const char* member, const Options& o) {
  // The list points into `payload` and copies nothing, so it must not outlive it.
  std::vector<const Json*> out;
  const auto it = payload.is_object() ? payload.find(member) : payload.end();
  if (it == payload.end() || !it->is_array()) return out;
  for (const Json& r : *it) {
    if (!r.is_object()) continue;
    const std::string date = core::text_member(r, "date");
    // Days written as YYYY-MM-DD sort as text in calendar order, and both bounds are included:
    // --since 2025-03-02 keeps 2025-03-02 itself.
    if (o.since || o.until) {
      if (!is_day(date)) continue;
      if (o.since && date < *o.since) continue;
      if (o.until && date > *o.until) continue;
    }
    // An empty filter list lets everything pass; with both lists given, a row must match both.
    if (!filter_lists(o.agents, core::text_member(r, "agent")) ||
        !filter_lists(o.models, core::text_member(r, "model")))
      continue;
    out.push_back(&r);
  }
  return out;
}

// A session is told apart by its agent and its key: two tools may use the same id.
std::string session_id(const std::string& agent, const Json& session) {
  // The separator keeps the two parts apart: without it agent "a" with id "bc" and agent "ab" with
  // id "c" would be one session. An id that is not text goes in as its JSON form.
  return agent + '\x1f' + (session.is_string() ? session.get<std::string>() : session.dump());
}

std::string money_text(double usd, bool short_form) {
  return short_form ? core::figures::money_short(usd) : core::figures::money(usd);
}

std::string tokens_text(std::int64_t n, bool short_form) {
  return short_form ? compact(n) : grouped(n);
}

// "2025-03-02T05:00:00+08:00" as "2025-03-02 05:00".
std::string short_time(const std::string& iso) {
  // Text that is too short or has no "T" in its place, the empty one too, is returned as it came,
  // so that substr never starts past the end.
  if (iso.size() < 16 || iso[10] != 'T') return iso;
  return iso.substr(0, 10) + " " + iso.substr(11, 5);
}

// A heading and the side its cells are set to: numbers go right so that their digits line up,
// names go left.
struct Col {
  std::string head;
  bool right = false;
};

// Lays out cells that are already text. Each row, and `total` unless it is empty, needs a cell for
// every column, since cells are read by column index. An empty `total` leaves out the closing rule
// and the total line; without rows, `empty` stands in their place.
std::string aligned(const std::vector<Col>& cols, const std::vector<std::vector<std::string>>& rows,
                    const std::vector<std::string>& total, const TableStyle& style,
                    const std::string& empty) {
  std::vector<int> w(cols.size(), 0);
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // Widths are measured as shown, not in bytes: "周一" is six bytes in UTF-8, and padding by
    // size() would push the columns out of line.
    w[i] = display_width(cols[i].head);
    for (const auto& r : rows) w[i] = std::max(w[i], display_width(r[i]));
    if (!total.empty()) w[i] = std::max(w[i], display_width(total[i]));
  }
  // Six columns have five gaps, 10 blanks. The test for no columns matters because size() is
  // unsigned and 0 - 1 would wrap.
  int sum = GAP * static_cast<int>(cols.empty() ? 0 : cols.size() - 1);
  for (int x : w) sum += x;
  const std::string bold = style.color ? "\x1b[1m" : "", dim = style.color ? "\x1b[2m" : "",
                    reset = style.color ? "\x1b[0m" : "";
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) out += std::string(GAP, ' ');
      // The floor of 0 comes before the cast, as a negative gap would turn into a huge string
      // length.
      const std::string pad(static_cast<std::size_t>(std::max(0, w[i] - display_width(cells[i]))), ' ');
      out += cols[i].right ? pad + cells[i] : cells[i] + pad;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::vector<std::string> heads;
  for (const Col& c : cols) heads.push_back(c.head);
  // The rule stops at the table's allowed width even where the columns run wider, so it does not
  // wrap.
  const std::string rule =
      dim + std::string(static_cast<std::size_t>(std::min(sum, style.width)), '-') + reset + "\n";
  std::string out = bold + line(heads);
  // `line` ends in a newline, so the reset goes in just before it and bold does not run into the
  // next line.
  if (!bold.empty()) out.insert(out.size() - 1, reset);
  out += rule;
  for (const auto& r : rows) out += line(r);
  if (rows.empty()) out += empty + "\n";
  if (!total.empty()) out += rule + line(total);
  return out;
}

// A list is joined first and quoted afterwards as one field: ["a","b"] becomes a;b, and a comma in
// any element puts quotes round the whole.
std::string csv_cell(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_array()) {
    std::string joined;
    for (const Json& e : v)
      joined += (joined.empty() ? "" : ";") + (e.is_string() ? e.get<std::string>() : e.dump());
    return csv_field(joined);
  }
  return v.is_string() ? csv_field(v.get<std::string>()) : plain_number(v);
}

}  // namespace

std::string csv_of(const Json& rows, const std::vector<const char*>& columns) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) out += std::string(i ? "," : "") + columns[i];
  out += "\r\n";
  for (const Json& r : rows) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) out += ',';
      const auto it = r.find(columns[i]);
      // A row without the member leaves its cell empty; the comma is already written, so later
      // cells keep their column.
      if (it != r.end()) out += csv_cell(*it);
    }
    out += "\r\n";
  }
  return out;
}

namespace {

// Decides the widths in two steps: full numbers with whole project names, then, if that is too
// wide, short numbers and a name column cut to the room left. Each row must have an `agents` list
// of strings, as project_rows makes it.
std::string projects_table(const Json& rows, const Json& totals, const std::string& zone,
                           const TableStyle& style) {
  const bool en = style.english;
  // The project column takes what the numbers leave, its middle cut out when a path is long.
  const auto build = [&](bool short_form, int project_width) {
    std::vector<std::vector<std::string>> cells;
    for (const Json& r : rows) {
      std::string agents;
      for (const Json& a : r["agents"]) agents += (agents.empty() ? "" : ",") + a.get<std::string>();
      cells.push_back({core::figures::cut_middle(core::text_member(r, "project"), project_width),
                       tokens_text(count_of(r, "tokens"), short_form),
                       money_text(number_of(r, "cost"), short_form), std::to_string(count_of(r, "sessions")),
                       agents, short_time(core::text_member(r, "last_active"))});
    }
    return cells;
  };
  const std::vector<Col> cols = {
      {en ? "Project" : "项目", false}, {en ? "Tokens" : "总 Token", true},
      {en ? "Cost" : "费用", true},     {en ? "Sessions" : "会话", true},
      {en ? "Agents" : "工具", false},  {(en ? "Last active (" : "最近活动 (") + zone + ")", false}};
  // Only measures: the numbers' widths must be known before the project column can get the rest.
  const auto width_of = [&](const std::vector<std::vector<std::string>>& cells) {
    std::vector<int> w(cols.size(), 0);
    for (std::size_t i = 0; i < cols.size(); ++i) {
      w[i] = display_width(cols[i].head);
      for (const auto& r : cells) w[i] = std::max(w[i], display_width(r[i]));
    }
    return w;
  };
  bool short_form = false;
  // A limit of 1 << 20 stands for no limit, so w[0] is the width of the longest uncut name.
  std::vector<int> w = width_of(build(false, 1 << 20));
  int others = GAP * 5;
  for (std::size_t i = 1; i < w.size(); ++i) others += w[i];
  if (others + w[0] > style.width) {
    // The other columns are measured again because short numbers are narrower and leave more room
    // for the names.
    short_form = true;
    w = width_of(build(true, 1 << 20));
    others = GAP * 5;
    for (std::size_t i = 1; i < w.size(); ++i) others += w[i];
  }
  // With a width of 80, other columns of 50 and a longest name of 45, the names get 30. If the
  // others take 75, the 5 left are raised to 12 and the table runs wider than asked, as a shorter
  // name would tell little.
  const int project_width = std::max(12, std::min(w[0], style.width - others));
  // The two blank cells stand for the tools and the last activity, which have no sum; `aligned`
  // needs them to be there.
  const std::vector<std::string> total = {en ? "Total" : "合计",
                                          tokens_text(count_of(totals, "tokens"), short_form),
                                          money_text(number_of(totals, "cost"), short_form),
                                          std::to_string(count_of(totals, "sessions")),
                                          "",
                                          ""};
  return aligned(cols, build(short_form, project_width), total, style,
                 en ? "(no usage in the chosen range)" : "(所选范围内没有用量)");
}

// Pours the rows into a full grid of 24 hours by 7 days, so that hours without usage keep their
// line and the day reads evenly from top to bottom.
std::string hourly_table(const Json& rows, const Json& untimed, const std::string& zone,
                         const TableStyle& style) {
  const bool en = style.english;
  std::array<std::array<std::int64_t, 7>, 24> grid{};
  std::array<std::int64_t, 24> by_hour{};
  std::array<std::int64_t, 7> by_day{};
  std::int64_t all = 0;
  for (const Json& r : rows) {
    // The cast turns a negative number into a huge one, so the single upper check below drops
    // values on both sides of the range before they index the grid.
    const auto h = static_cast<std::size_t>(count_of(r, "hour")),
               d = static_cast<std::size_t>(count_of(r, "weekday"));
    if (h >= 24 || d >= 7) continue;
    const std::int64_t t = count_of(r, "tokens");
    grid[h][d] += t;
    by_hour[h] += t;
    by_day[d] += t;
    all += t;
  }
  static const char* const DAYS_EN[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* const DAYS_ZH[] = {"周一", "周二", "周三", "周四", "周五", "周六", "周日"};
  std::vector<Col> cols = {{(en ? "Hour (" : "小时 (") + zone + ")", false}};
  for (int d = 0; d < 7; ++d) cols.push_back({en ? DAYS_EN[d] : DAYS_ZH[d], true});
  cols.push_back({en ? "All" : "合计", true});
  std::vector<std::vector<std::string>> cells;
  // A dot for zero lets the hours with usage stand out.
  const auto cell = [](std::int64_t v) { return v == 0 ? std::string("·") : compact(v); };
  // Without rows no hour lines are made, so that `aligned` writes the empty text instead of 24
  // lines of dots; the total is left out for the same reason.
  if (!rows.empty()) {
    for (std::size_t h = 0; h < 24; ++h) {
      std::vector<std::string> line = {(h < 10 ? "0" : "") + std::to_string(h) + ":00"};
      for (std::size_t d = 0; d < 7; ++d) line.push_back(cell(grid[h][d]));
      line.push_back(cell(by_hour[h]));
      cells.push_back(std::move(line));
    }
  }
  std::vector<std::string> total = {en ? "Total" : "合计"};
  for (std::size_t d = 0; d < 7; ++d) total.push_back(cell(by_day[d]));
  total.push_back(cell(all));
  std::string out =
      aligned(cols, cells, rows.empty() ? std::vector<std::string>{} : total, style,
              en ? "(no usage with a known time in the chosen range)" : "(所选范围内没有带时间的用量)");
  // Stands outside the table and is written even when it has no rows: all usage may lack a time.
  if (count_of(untimed, "tokens") > 0) {
    out += en ? compact(count_of(untimed, "tokens")) + " tokens without a known time are in no hour\n"
              : compact(count_of(untimed, "tokens")) + " token 没有时间，不计入任何小时\n";
  }
  return out;
}

// {"tokens", "cost", "requests"} summed over the rows.
Json row_sums(const Json& rows) {
  std::int64_t tokens = 0, requests = 0;
  double cost = 0;
  for (const Json& r : rows) {
    // add_sat holds a count at the 64-bit limit instead of letting it wrap.
    tokens = core::add_sat(tokens, count_of(r, "tokens"));
    requests = core::add_sat(requests, count_of(r, "requests"));
    cost += number_of(r, "cost");
  }
  Json t = Json::object();
  t["tokens"] = tokens;
  t["cost"] = cost;
  t["requests"] = requests;
  return t;
}

}  // namespace

// Tells the views that usage_report writes from those built on the matrix rows.
bool is_usage_view(View view) {
  return view == View::Projects || view == View::Hourly;
}

std::string zone_label(const Json& payload) {
  if (payload.is_object()) {
    if (const auto z = payload.find("zone"); z != payload.end() && z->is_object()) {
      const std::string name = core::text_member(*z, "name");
      if (!name.empty()) return name;
    }
  }
  // Reached when the zone is missing, is no object or has an empty name.
  return "UTC+8";
}

// Merges payload rows of the same project over days, agents and whatever else parts them. Sets
// collect sessions and agents, so one that comes up in several rows counts once.
Json project_rows(const Json& payload, const Options& options) {
  struct Sum {
    std::int64_t tokens = 0, requests = 0;
    double cost = 0;
    std::set<std::string> sessions, agents;
    std::string last;
    double last_at = 0;
  };
  std::map<std::string, Sum> by;
  for (const Json* r : filtered(payload, "projects", options)) {
    Sum& s = by[core::text_member(*r, "project")];
    s.tokens = core::add_sat(s.tokens, count_of(*r, "tokens"));
    s.requests = core::add_sat(s.requests, count_of(*r, "requests"));
    s.cost += number_of(*r, "cost");
    const std::string agent = core::text_member(*r, "agent");
    s.agents.insert(agent);
    if (const auto it = r->find("sessions"); it != r->end() && it->is_array())
      for (const Json& id : *it) s.sessions.insert(session_id(agent, id));
    const std::string last = core::text_member(*r, "last_active");
    // Times are compared as parsed numbers, while the text itself is kept for the output. Text
    // that does not parse leaves the latest time as it was.
    if (const auto at = core::parse_iso(last); at && *at > s.last_at) {
      s.last_at = *at;
      s.last = last;
    }
  }
  Json rows = Json::array();
  for (const auto& [name, s] : by) {
    Json row = Json::object();
    row["project"] = name;
    row["tokens"] = s.tokens;
    row["cost"] = s.cost;
    row["requests"] = s.requests;
    row["sessions"] = s.sessions.size();
    row["agents"] = Json(std::vector<std::string>(s.agents.begin(), s.agents.end()));
    row["last_active"] = s.last.empty() ? Json(nullptr) : Json(s.last);
    rows.push_back(std::move(row));
  }
  auto& list = rows.get_ref<Json::array_t&>();
  // The list comes from the map in name order and the sort is stable, so projects with equal
  // tokens stay in name order.
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    return a["tokens"].get<std::int64_t>() > b["tokens"].get<std::int64_t>();
  });
  return rows;
}

// Needs the options that `rows` was made with, or the session count would cover another selection
// than the sums. A session found in two projects adds 1 to each project's row but only 1 here.
Json project_totals(const Json& payload, const Options& options, const Json& rows) {
  Json t = row_sums(rows);
  // Sessions over all projects: one session in two projects counts once.
  std::set<std::string> sessions;
  for (const Json* r : filtered(payload, "projects", options)) {
    if (const auto it = r->find("sessions"); it != r->end() && it->is_array())
      for (const Json& id : *it) sessions.insert(session_id(core::text_member(*r, "agent"), id));
  }
  t["sessions"] = sessions.size();
  t["projects"] = rows.size();
  return t;
}

// The map's key is weekday, then hour, which alone gives the promised order. The value is tokens,
// then cost and requests as a pair; a new key starts with all three at zero.
Json hourly_rows(const Json& payload, const Options& options) {
  std::map<std::pair<std::int64_t, std::int64_t>, std::pair<std::int64_t, std::pair<double, std::int64_t>>>
      by;
  for (const Json* r : filtered(payload, "hours", options)) {
    auto& s = by[{count_of(*r, "weekday"), count_of(*r, "hour")}];
    s.first = core::add_sat(s.first, count_of(*r, "tokens"));
    s.second.first += number_of(*r, "cost");
    s.second.second = core::add_sat(s.second.second, count_of(*r, "requests"));
  }
  Json rows = Json::array();
  for (const auto& [key, s] : by) {
    Json row = Json::object();
    row["weekday"] = key.first;
    row["hour"] = key.second;
    row["tokens"] = s.first;
    row["cost"] = s.second.first;
    row["requests"] = s.second.second;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string usage_report(const Json& payload, const Options& options, const TableStyle& style) {
  const bool projects = options.view == View::Projects;
  const Json rows = projects ? project_rows(payload, options) : hourly_rows(payload, options);
  Json totals = Json::object();
  Json untimed = Json::object();
  if (projects) {
    totals = project_totals(payload, options, rows);
  } else {
    totals = row_sums(rows);
    const std::int64_t tokens = count_of(totals, "tokens"), requests = count_of(totals, "requests");
    // What the matrix holds beyond the hours: usage whose time the logs did not give.
    Options by_agent = options;
    // Only the view changes in the copy, so the user's filters go with it into the matrix sums.
    // With 1000 tokens in the matrix and 940 in the hours, 60 are untimed.
    by_agent.view = View::Agents;
    const Json all = report::totals(view_rows(payload, by_agent));
    // The floor covers hours that hold more than the matrix: the remainder is then 0, not
    // negative.
    untimed["tokens"] = std::max<std::int64_t>(0, count_of(all, "tokens") - tokens);
    untimed["requests"] = std::max<std::int64_t>(0, count_of(all, "requests") - requests);
  }
  const std::string zone = zone_label(payload);
  if (options.format == Format::JsonDoc) {
    Json out = Json::object();
    out["view"] = view_name(options.view);
    out["zone"] = zone;
    // value() throws on anything but an object, so the payload must be one for JSON output; a
    // missing member becomes null.
    out["generated_at"] = payload.value("generated_at", Json(nullptr));
    out["since"] = options.since ? Json(*options.since) : Json(nullptr);
    out["until"] = options.until ? Json(*options.until) : Json(nullptr);
    out["agents"] = options.agents;
    out["models"] = options.models;
    out["rows"] = rows;
    out["totals"] = totals;
    if (!projects) out["untimed"] = untimed;
    out["scan_errors"] = payload.value("scan_errors", Json::array());
    return out.dump(2) + "\n";
  }
  if (options.format == Format::Csv) {
    // The columns are named here, and the CSV has neither totals nor the untimed usage.
    return projects
               ? csv_of(rows, {"project", "tokens", "cost", "requests", "sessions", "agents", "last_active"})
               : csv_of(rows, {"weekday", "hour", "tokens", "cost", "requests"});
  }
  return projects ? projects_table(rows, totals, zone, style) : hourly_table(rows, untimed, zone, style);
}

}  // namespace vireon::report
