/*
 * Turns one status-line input and the last stored build into a single line of text.
 * statusline_command reads standard input up to a size cap, takes the limits out of it, records
 * them in the history before reading the kept ones back, and gets the day's figures from the
 * snapshot through status_figures. statusline_text then only formats what it is given, and the
 * order of its sources decides which limit is shown when two describe the same agent and window.
 * Broken JSON, an oversized input or an absent snapshot costs the line some parts but does not
 * fail the command.
 */
#include "report/statusline.hpp"

#include <cmath>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <simdjson.h>

#include "core/clock.hpp"
#include "core/figures.hpp"
#include "core/files.hpp"
#include "core/record.hpp"
#include "history/history.hpp"
#include "refresher/store.hpp"

namespace vireon::report {

using core::Json;

namespace {

// Input past this size is handled like broken JSON: the line is still printed, without a model or
// received limits.
constexpr std::size_t MAX_INPUT_BYTES = 1 << 20;
constexpr std::uintmax_t MAX_SNAPSHOT_BYTES = 256ull << 20;
constexpr const char* AGENT = "claude-code";
constexpr std::int64_t FIVE_HOURS = 300;
constexpr std::int64_t WEEK = 10080;

// Epoch seconds from a number (seconds, or milliseconds past 1e12) or an ISO 8601 text ("Z" read
// as UTC); 0 unknown.
std::int64_t epoch_of(const Json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d <= 0) return 0;
    // 1700000000000 is past 1e12 and becomes 1700000000; the cast drops a fraction of a second.
    return static_cast<std::int64_t>(d > 1e12 ? d / 1000 : d);
  }
  if (!v.is_string()) return 0;
  std::string text = v.get<std::string>();
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.replace(text.size() - 1, 1, "+00:00");
  return core::parse_iso_lenient(text).value_or(0);
}

double number_of(const Json& obj, const char* name) {
  const auto it = obj.find(name);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

// 42 -> "42%", 42.5 -> "42.5%": a percentage is never rounded up past what was used.
std::string percent_text(double pct) {
  // Works in tenths: 99.97 becomes 999.7, is floored to 999 and shows as 99.9%, not 100%. The 1e-9
  // catches products that land a hair under a whole tenth: 28.999999999999996 would otherwise show
  // as 28.9% instead of 29%.
  const double tenths = std::floor(pct * 10 + 1e-9) / 10;
  return tenths == std::floor(tenths) ? fmt::format("{:.0f}%", tenths) : fmt::format("{:.1f}%", tenths);
}

// No value means unusable, which differs from a real 0 percent and lets the caller try the other
// member name.
std::optional<double> percent_of(const Json& window, const char* name) {
  const auto it = window.find(name);
  if (it == window.end() || !it->is_number()) return std::nullopt;
  const double d = it->get<double>();
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

// The name is also the key by which duplicates are found, so two windows of equal length count as
// one; 60 minutes gives "60m".
std::string window_name(std::int64_t minutes) {
  if (minutes == FIVE_HOURS) return "5h";
  if (minutes == WEEK) return "weekly";
  return fmt::format("{}m", minutes);
}

// Goes through text to turn a simdjson element into an owned Json that outlives the parser; text
// that fails to parse gives null rather than throwing.
Json dom_to_json(simdjson::dom::element e) {
  const Json j = Json::parse(simdjson::minify(e), nullptr, false);
  return j.is_discarded() ? Json() : j;
}

std::string duration(std::int64_t minutes) {
  if (minutes < 0) minutes = 0;
  if (minutes < 60) return fmt::format("{}m", minutes);
  return fmt::format("{}h{:02}m", minutes / 60, minutes % 60);
}

// "14:30" in UTC+8 today, else "01-05 14:30".
std::string clock_text(std::int64_t epoch, std::int64_t now) {
  const std::string at = core::cst_iso(static_cast<double>(epoch));  // YYYY-MM-DDTHH:MM:SS+08:00
  const std::string today = core::to_date(now);
  // In "2025-01-05T14:30:00+08:00" characters 5 to 9 are "01-05" and 11 to 15 are "14:30"; a text
  // too short for these cuts is returned whole.
  if (at.size() < 16) return at;
  if (at.compare(0, 10, today) == 0) return at.substr(11, 5);
  return at.substr(5, 5) + " " + at.substr(11, 5);
}

std::string limit_label(const std::string& window) {
  if (window == "5h") return "5h";
  if (window == "weekly") return "周";
  return window;
}

}  // namespace

std::vector<collect::RateLimit> statusline_limits(const Json& input, std::int64_t now) {
  std::vector<collect::RateLimit> out;
  if (!input.is_object()) return out;
  const auto rl = input.find("rate_limits");
  if (rl == input.end() || !rl->is_object()) return out;
  struct Shape {
    const char* member;
    std::int64_t minutes;  // when the window does not say
  };
  for (const Shape s : {Shape{"five_hour", FIVE_HOURS}, Shape{"seven_day", WEEK},
                        Shape{"primary", FIVE_HOURS}, Shape{"secondary", WEEK}}) {
    const auto w = rl->find(s.member);
    if (w == rl->end() || !w->is_object()) continue;
    auto pct = percent_of(*w, "used_percentage");
    if (!pct) pct = percent_of(*w, "used_percent");
    if (!pct) continue;
    std::int64_t minutes = s.minutes;
    // A "primary" entry that states 10080 minutes becomes "weekly" despite its default of 300, and
    // then competes with "seven_day" for that name. Values under 1 keep the default.
    if (const auto m = w->find("window_minutes"); m != w->end() && m->is_number() && m->get<double>() >= 1)
      minutes = static_cast<std::int64_t>(m->get<double>());
    collect::RateLimit l;
    l.agent = AGENT;
    l.window_minutes = minutes;
    l.window = window_name(minutes);
    l.used_percent = *pct;
    // A missing "resets_at" arrives as null and gives 0, so the limit is kept with its reset time
    // unknown.
    l.resets_at = epoch_of(w->value("resets_at", Json()));
    l.seen_at = now;
    // One entry per window: Claude Code's own names win over the other shape's.
    bool dup = false;
    for (const auto& o : out) dup = dup || o.window == l.window;
    if (!dup) out.push_back(std::move(l));
  }
  return out;
}

StatusFigures status_figures(const std::string& snapshot_text, const std::string& today) {
  StatusFigures f;
  simdjson::dom::parser parser;
  // Elements and the date views point into the parser's memory, so the parser has to live until
  // dom_to_json has copied the parts that are returned.
  simdjson::dom::element doc;
  if (parser.parse(snapshot_text).get(doc) != simdjson::SUCCESS) return f;
  simdjson::dom::element data;
  if (doc["data"].get(data) != simdjson::SUCCESS || !data.is_object()) return f;
  f.found = true;
  simdjson::dom::array matrix;
  if (data["matrix"].get(matrix) == simdjson::SUCCESS) {
    for (simdjson::dom::element row : matrix) {
      std::string_view date;
      // Several rows may carry the same date; their tokens and cost are added up, and a member
      // that is missing or not a number adds nothing.
      if (row["date"].get(date) != simdjson::SUCCESS || date != today) continue;
      double tokens = 0, cost = 0;
      if (row["tokens"].get(tokens) == simdjson::SUCCESS) f.today_tokens += tokens;
      if (row["cost"].get(cost) == simdjson::SUCCESS) f.today_cost += cost;
    }
  }
  simdjson::dom::element part;
  if (data["blocks"]["active"].get(part) == simdjson::SUCCESS) f.active = dom_to_json(part);
  if (data["limits"].get(part) == simdjson::SUCCESS) f.limits = dom_to_json(part);
  // statusline_text loops over both as lists, so an absent or mistyped part becomes an empty one.
  if (!f.active.is_array()) f.active = Json::array();
  if (!f.limits.is_array()) f.limits = Json::array();
  return f;
}

std::string statusline_text(const Json& input, const StatusFigures& figures,
                            const std::vector<collect::RateLimit>& known, std::int64_t now) {
  std::vector<std::string> parts;
  if (input.is_object()) {
    const Json model = input.value("model", Json());
    std::string name;
    if (model.is_object()) {
      name = core::text_member(model, "display_name");
      if (name.empty()) name = core::text_member(model, "id");
    } else if (model.is_string()) {
      name = model.get<std::string>();
    }
    if (!name.empty()) parts.push_back(core::figures::cut_middle(name, 32));
  }
  if (!figures.found) {
    parts.emplace_back("暂无构建数据（先启动 vireon）");
  } else {
    parts.push_back(fmt::format("今日 {} tok {}", core::figures::compact(figures.today_tokens),
                                core::figures::money(figures.today_cost)));
    for (const Json& b : figures.active) {
      if (!b.is_object() || core::text_member(b, "agent") != AGENT) continue;
      const std::int64_t start = epoch_of(b.value("start", Json()));
      const std::int64_t end = epoch_of(b.value("end", Json()));
      // An unknown end is 0 and so also counts as past. The division further down rounds down:
      // 5459 seconds left is 90 minutes, shown as "1h30m".
      if (start == 0 || end <= now) continue;  // the block has ended since the build
      const double tokens = number_of(b, "tokens");
      const double cost = number_of(b, "cost");
      parts.push_back(fmt::format("块 {} {} 剩 {}", core::figures::compact(tokens),
                                  core::figures::money(cost), duration((end - now) / 60)));
    }
  }
  // The limits just received, then those of the last build for other agents or windows; expired
  // ones (the reset has passed) are not shown as current.
  std::vector<std::string> shown;
  std::set<std::pair<std::string, std::string>> seen;
  auto show = [&](const std::string& agent, const std::string& window, double pct, std::int64_t resets) {
    // This test must come before the insert into `seen`: an expired entry then does not claim its
    // agent and window, and a later source with a current value can still be shown. A reset of 0
    // is unknown and passes.
    if (resets > 0 && resets <= now) return;
    if (!seen.emplace(agent, window).second) return;
    std::string text =
        fmt::format("{}{} {}", agent == AGENT ? "" : agent + " ", limit_label(window), percent_text(pct));
    if (resets > 0) text += fmt::format(" ({}重置)", clock_text(resets, now));
    shown.push_back(std::move(text));
  };
  for (const auto& l : known) show(l.agent, l.window, l.used_percent, l.resets_at);
  for (const Json& l : figures.limits) {
    // Compared as Json values, so an "expired" member of another type counts as not expired
    // instead of throwing.
    if (!l.is_object() || l.value("expired", Json(false)) == Json(true)) continue;
    const Json pct = l.value("used_percent", Json());
    if (!pct.is_number()) continue;
    show(core::text_member(l, "agent"), core::text_member(l, "window"), pct.get<double>(),
         epoch_of(l.value("resets_at", Json())));
  }
  if (!shown.empty()) {
    std::string joined;
    for (const auto& s : shown) joined += (joined.empty() ? "" : " · ") + s;
    parts.push_back(std::move(joined));
  }
  std::string line;
  for (const auto& p : parts) line += (line.empty() ? "" : " | ") + p;
  return line;
}

int statusline_command(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                       std::ostream& err) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") {
      out << "usage: vireon-report statusline < claude-code-status.json\n"
             "  prints one line: model, today's tokens and cost, the current 5-hour block, the limits\n";
      return 0;
    }
    err << "vireon-report: " << args[i] << ": statusline 不带参数\n";
    return 2;
  }
  std::string text;
  char buf[8192];
  while (text.size() < MAX_INPUT_BYTES && in.read(buf, sizeof buf)) text.append(buf, sizeof buf);
  // A short read ends the loop before its bytes are appended: the tail is still in `buf`, and
  // gcount() tells how much of it is valid.
  text.append(buf, static_cast<std::size_t>(in.gcount()));
  const Json input = text.size() > MAX_INPUT_BYTES ? Json() : Json::parse(text, nullptr, false);
  const auto now = static_cast<std::int64_t>(core::wall_seconds());
  const std::vector<collect::RateLimit> received =
      statusline_limits(input.is_discarded() ? Json() : input, now);

  const refresher::Settings settings = refresher::load_settings(refresher::default_settings_dir());
  std::vector<collect::RateLimit> known = received;
  // With history turned off, received limits are not stored and kept ones are not read; the line
  // then rests on the input and the last build alone.
  if (settings.keep_history) {
    history::Store& store = history::default_store();
    if (!received.empty()) store.record_limits(received);
    // Those kept from earlier inputs stand in when this one carries none.
    for (collect::RateLimit& l : store.limits()) known.push_back(std::move(l));
  }

  StatusFigures figures;
  const std::filesystem::path snap = refresher::default_dir()() / "last-build.json";
  std::error_code ec;
  // The error_code overloads keep a missing file from throwing; if file_size fails it returns the
  // largest possible value, which does not pass the size test.
  if (std::filesystem::is_regular_file(snap, ec) &&
      std::filesystem::file_size(snap, ec) <= MAX_SNAPSHOT_BYTES) {
    if (auto bytes = core::read_file(snap)) figures = status_figures(*bytes, core::to_date(now));
  }
  out << statusline_text(input.is_discarded() ? Json() : input, figures, known, now) << "\n";
  out.flush();
  return 0;
}

}  // namespace vireon::report
