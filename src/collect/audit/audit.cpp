/*
 * Builds a plain-text usage report by running the scan jobs one after another and writing each
 * section to the given stream. Records from the original and new sources are pooled into one list
 * that feeds the totals, the per-agent table and the cost section. Those from the suspect sources
 * are only counted, shown apart and mentioned in a note under the totals. Registry tools are
 * scanned last, and just their token sum and names reach the report. A scanner that throws costs
 * the report its own figures but does not stop the later sections.
 */
#include "collect/audit/audit.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <unordered_map>

#include <fmt/format.h>

#include "collect/run/sources.hpp"
#include "core/figures.hpp"
#include "core/text.hpp"
#include "pricing/pricing.hpp"

namespace vireon::collect {

namespace audit_text {

// Padding is measured with core::utf8_length, not bytes, because names and labels may be
// multibyte. Text already at or over the width comes back whole; the n < width test also keeps the
// unsigned subtraction from wrapping.
std::string ljust(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = core::utf8_length(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Same measure as ljust with the spaces in front. A number too wide for its column pushes the line
// out and is never cut.
std::string rjust(std::string_view s, std::size_t width) {
  const std::size_t n = core::utf8_length(s);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out += s;
  return out;
}

std::string thousands(std::int64_t v) {
  return core::group_thousands(v);
}

std::string fixed_thousands(double v, int decimals) {
  return core::figures::fixed_thousands(v, decimals);
}

namespace {

// Keeps a float recognisable as one: a value printed as 3 becomes 3.0, while 0.5, 1e+20, inf and
// nan already hold one of the searched characters and stay as they are.
std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eni") == std::string::npos) s += ".0";
  return s;
}

// A text as a quoted literal inside a printed map.
std::string py_quoted(std::string_view s) {
  // Single quotes are the default. Double quotes are used only when the text has a single quote
  // and no double one, so it's is printed as "it's" without escapes; with both kinds present, the
  // single quotes get a backslash.
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char q = has_single && !has_double ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the < 0x20 test
    // below. The cast lets them through unescaped, so Chinese text stays readable.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == q) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      // Remaining control bytes become two hex digits, so byte 0x1b prints as \x1b and cannot act
      // on the terminal.
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  out += q;
  return out;
}

// Calls itself for objects and arrays, so strings at every depth are quoted. Signed and unsigned
// integers have separate cases because an unsigned value above the int64 maximum would not survive
// being read as int64. Null ends in the default branch as None.
std::string literal(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return py_quoted(v.get_ref<const std::string&>());
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return float_text(v.get<double>());
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += py_quoted(k);
        out += ": ";
        out += literal(item);
      }
      return out + "}";
    }
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ", ";
        first = false;
        out += literal(item);
      }
      return out + "]";
    }
    default:
      return "None";
  }
}

}  // namespace

// A string at the top level is printed bare, which keeps paths readable; anything else goes
// through literal, so an object holding a string x under a prints as {'a': 'x'}.
std::string meta_value(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return literal(v);
}

}  // namespace audit_text

namespace {

using audit_text::ljust;
using audit_text::rjust;
using audit_text::thousands;

constexpr std::size_t BANNER_WIDTH = 76;
constexpr std::size_t RULE_WIDTH = 78;
constexpr std::size_t SUM_RULE_WIDTH = 33;

// Takes a string rather than a char because box-drawing units such as ═ are several bytes in
// UTF-8.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

void header(std::ostream& out, std::string_view title) {
  const std::string rule = repeat("=", RULE_WIDTH);
  out << '\n' << rule << '\n' << title << '\n' << rule << '\n';
}

// Adds through add_sat like the other totals here, since overflow of a plain signed + would be
// undefined.
std::int64_t token_sum(const std::vector<R>& recs) {
  std::int64_t s = 0;
  for (const R& r : recs) s = add_sat(s, r.total());
  return s;
}

// An unset error means nothing to show. A set but empty one still counts as a failure: it marks an
// exception that was not a std::exception, and print_error prints its line for it too.
struct Scanned {
  ScanResult result;
  std::optional<std::string> error;
};

// Runs one scanner for the report and prints the report lines it hands back.
Scanned scan(std::ostream& out, const Job& job) {
  Scanned s;
  try {
    s.result = job.scan();
  } catch (const std::exception& e) {
    s.error = error_text(e.what());
  } catch (...) {
    s.error = std::string();
  }
  if (s.error) s.result = {};
  // A failure the scan survived is shown like one it did not, unless its report line says it.
  if (!s.error && s.result.error && s.result.report.empty()) s.error = error_text(*s.result.error);
  // Printed before returning, so a scanner's own lines stand above the count line that the caller
  // writes afterwards.
  for (const std::string& line : s.result.report) out << line << '\n';
  return s;
}

void print_error(std::ostream& out, const std::optional<std::string>& error) {
  if (error) out << "     ⚠ 扫描失败: " << *error << '\n';
}

// Prints nothing when the metadata is absent or not an object. The db key gets a Chinese label
// here; reference_found looks for the same key.
void print_meta(std::ostream& out, const std::optional<ScanMeta>& meta) {
  if (!meta || !meta->is_object()) return;
  for (const auto& [key, value] : meta->items()) {
    out << "     " << (key == "db" ? std::string("库") : key) << ": " << audit_text::meta_value(value)
        << '\n';
  }
}

void print_banner(std::ostream& out) {
  out << "╔" << repeat("═", BANNER_WIDTH) << "╗\n";
  out << "║  Vireon v3 — 全源解析（含重叠检测）" << std::string(38, ' ') << "║\n";
  out << "╚" << repeat("═", BANNER_WIDTH) << "╝\n";
}

// The generic scanners of the registry tools found here: the dashboard counts them, this report's
// sections do not. Their total, and who they are, on one line.
struct RegistryTotal {
  std::int64_t tokens = 0;
  std::vector<std::string> tools;
};

// Each job's records are dropped once summed. A tool without records is not named, and an error
// returned alongside records is not looked at, so those records still count.
RegistryTotal registry_total() {
  RegistryTotal t;
  for (const Job& job : EXTRA_SOURCES()) {
    try {
      const ScanResult res = job.scan();
      if (res.records.empty()) continue;
      t.tokens = add_sat(t.tokens, token_sum(res.records));
      t.tools.push_back(job.name);
    } catch (...) {
      // A failing generic scanner counts nothing here, as in the dashboard's build.
    }
  }
  return t;
}

void print_registry_line(std::ostream& out, std::int64_t hand_tokens, const RegistryTotal& reg) {
  if (reg.tools.empty()) {
    out << "  （面板另加注册表工具：本机没有找到它们的用量）\n";
    return;
  }
  std::string names;
  for (std::size_t i = 0; i < reg.tools.size(); ++i) names += (i ? "、" : "") + reg.tools[i];
  out << "  （面板另加注册表工具 " << reg.tools.size() << " 个：" << names << "，共 " << thousands(reg.tokens)
      << " tok；与上面合计 " << thousands(add_sat(hand_tokens, reg.tokens)) << " tok）\n";
}

// True when the report's reference sources (CC Switch, ModexData, MiniMax) left anything here: a
// database found or records read.
bool reference_found(const std::vector<Scanned>& suspects) {
  for (const Scanned& s : suspects) {
    if (!s.result.records.empty()) return true;
    if (s.result.meta && s.result.meta->is_object() && s.result.meta->contains("db")) return true;
  }
  return false;
}

// The heading of the cost section names the price sources that gave prices.
std::string cost_heading() {
  // value() throws on JSON that is not an object, so origin has to be one. The catalogue date
  // appears only inside the catalogue's brackets, never alone.
  const Json& origin = pricing::origin();
  const Json facts = pricing::facts();
  std::vector<std::string> parts;
  if (!origin.contains("bundled_error")) {
    std::string snapshot = "内置价格快照";
    if (facts.contains("catalogue")) {
      snapshot += "（" + facts["catalogue"].get<std::string>();
      if (facts.contains("catalogue_date")) snapshot += " " + facts["catalogue_date"].get<std::string>();
      snapshot += "）";
    }
    parts.push_back(snapshot);
  }
  if (origin.value("cache", 0) > 0) parts.push_back("本机价格缓存与 CC Switch 价格表");
  if (origin.value("custom", 0) > 0) parts.push_back("custom-pricing.json");
  if (parts.empty()) return "六、成本估算（没有可用的价格来源，全部不计价）";
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "、" : "") + parts[i];
  return "六、成本估算（价格来源：" + joined + "；未命中价格的模型不计）";
}

// The names of a job list, for a section heading.
std::string names_of(const std::vector<Job>& jobs) {
  std::string out;
  for (std::size_t i = 0; i < jobs.size(); ++i) out += (i ? "、" : "") + jobs[i].name;
  return out;
}

void print_totals(std::ostream& out, const std::vector<R>& merged, const std::vector<R>& suspect,
                  const RegistryTotal& reg) {
  std::int64_t i = 0, w = 0, c = 0, o = 0;
  for (const R& r : merged) {
    i = add_sat(i, r.inp);
    w = add_sat(w, r.cw);
    c = add_sat(c, r.cr);
    o = add_sat(o, r.out);
  }
  auto line = [&out](std::string_view label, std::int64_t v) {
    out << label << rjust(thousands(v), 16) << '\n';
  };
  line("  未命中输入 input     : ", i);
  line("  缓存写入 cache_write : ", w);
  line("  缓存命中 cache_read  : ", c);
  line("  输出 output          : ", o);
  out << "  " << repeat("─", SUM_RULE_WIDTH) << '\n';
  // Summed from the four columns above, not from R::total(), which the per-source and per-agent
  // figures use. A change to total() therefore does not reach this line.
  line("  合计 Tokens          : ", add_sat(add_sat(i, w), add_sat(c, o)));
  // Share of input served from cache, with output left out: 200 uncached, 100 written and 700 read
  // give 70.0. The floor of 1 turns an empty report into 0.0 instead of a division by zero.
  const double rate = static_cast<double>(c) /
                      static_cast<double>(std::max<std::int64_t>(add_sat(add_sat(i, w), c), 1)) * 100.0;
  // Width 15 plus the percent sign fills the 16 columns of the other figures.
  out << "  缓存命中率           : " << rjust(fmt::format("{:.1f}", rate), 15) << "%\n";
  line("  记录总数             : ", static_cast<std::int64_t>(merged.size()));
  out << '\n';
  out << "  （另有存疑源 " << thousands(token_sum(suspect)) << " tok 未计入，见第三节）\n";
  print_registry_line(out, add_sat(add_sat(i, w), add_sat(c, o)), reg);
}

void print_agents(std::ostream& out, const std::vector<R>& merged) {
  struct Group {
    std::string agent;
    std::int64_t count = 0, tokens = 0;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> at;
  for (const R& r : merged) {
    // groups.size() is the index a new agent will get, so the push must follow at once. For agents
    // A, B, A the indexes are 0, 1 and 0 again.
    auto [it, fresh] = at.try_emplace(r.agent, groups.size());
    if (fresh) groups.push_back({r.agent, 0, 0});
    // Taken after the push, which may reallocate groups and would leave an earlier reference
    // dangling.
    Group& g = groups[it->second];
    ++g.count;
    g.tokens = add_sat(g.tokens, r.total());
  }
  // Stable, so agents with equal tokens keep the order in which their records were first met.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.tokens > b.tokens; });
  for (const Group& g : groups) {
    out << "  " << ljust(g.agent, 22) << ' ' << rjust(thousands(g.count), 7) << " 条  "
        << rjust(thousands(g.tokens), 16) << " tok\n";
  }
}

// Fixed text: the counts are literals and do not follow the current scan. The four CC Switch rows
// add up to the 10,253 in the first line, so edit them together.
constexpr std::string_view REASONING[] = {
    "  1) CC Switch 是聚合器，10,253 行中：",
    "       codex_session    6,323 行 ← 与 ~/.codex/sessions 同一批数据",
    "       session_log      3,284 行 ← 与 ~/.claude/projects 同一批数据",
    "       opencode_session     4 行 ← 与 opencode.db 同一批数据",
    "       proxy              642 行 ← 真代理产生（仅此部分候选）",
    "  2) 对 proxy 的 642 行做 session_id 实测：25 个会话 id 中",
    "       **1 个与本地 Claude Code 会话相同** → 证实存在重叠",
    "  3) 结论：无法证明其与本地日志完全不重叠，故不并入总量；",
    "       作为「对账参考源」使用（另有 asset：model_pricing 199 条价格）",
    "  4) MiniMax 的 263 行 framework_type 全为 opencode，",
    "       数值与 OpenCode 原生库逐条相同 → 全量排除",
    "  5) ModexData 的 chat_messages.tokens_in/out 全为空，",
    "       仅有会话成本 $16.90（无 token 拆分）→ 不计入 token 总量",
};

}  // namespace

void run_audit(std::ostream& out) {
  print_banner(out);

  std::vector<R> merged, suspect;

  header(out, "一、原有 " + std::to_string(ORIGINAL_SOURCES().size()) + " 源（" +
                  names_of(ORIGINAL_SOURCES()) + "）");
  for (const Job& job : ORIGINAL_SOURCES()) {
    Scanned s = scan(out, job);
    const std::vector<R>& recs = s.result.records;
    out << "  " << ljust(job.name, 18) << ' ' << rjust(thousands(static_cast<std::int64_t>(recs.size())), 7)
        << " 条  " << rjust(thousands(token_sum(recs)), 16) << " tok\n";
    print_error(out, s.error);
    merged.insert(merged.end(), recs.begin(), recs.end());
  }

  header(out, "二、新增源（" + names_of(NEW_SOURCES()) + "；已确认无重叠，计入总量）");
  for (const Job& job : NEW_SOURCES()) {
    Scanned s = scan(out, job);
    const std::vector<R>& recs = s.result.records;
    out << "\n  【" << job.name << "】纳入 " << thousands(static_cast<std::int64_t>(recs.size())) << " 条  "
        << thousands(token_sum(recs)) << " tok\n";
    print_error(out, s.error);
    print_meta(out, s.result.meta);
    merged.insert(merged.end(), recs.begin(), recs.end());
  }

  header(out, "三、存疑源（" + names_of(SUSPECT_SOURCES()) + "：与本机其他日志可能重叠，单列不并入总量）");
  std::vector<Scanned> suspects;
  for (const Job& job : SUSPECT_SOURCES()) {
    Scanned s = scan(out, job);
    const std::vector<R>& recs = s.result.records;
    out << "\n  【" << job.name << "】" << (recs.empty() ? "无可纳入" : "可纳入") << ' '
        << thousands(static_cast<std::int64_t>(recs.size())) << " 条  " << thousands(token_sum(recs))
        << " tok\n";
    print_error(out, s.error);
    print_meta(out, s.result.meta);
    suspect.insert(suspect.end(), recs.begin(), recs.end());
    // Must stay last in the loop, because recs refers into s and its records are gone after the
    // move.
    suspects.push_back(std::move(s));
  }

  header(out, "四、合并总量（第一、二节的源；面板另加注册表工具，见本节末行）");
  // registry_total() runs while the arguments are evaluated, so the generic scanners finish after
  // the heading and before the first total is printed.
  print_totals(out, merged, suspect, registry_total());

  header(out, "五、按 Agent（第一、二节的源）");
  print_agents(out, merged);

  header(out, cost_heading());
  print_cost_section(out, merged);

  // The explanation is left out on machines where the suspect scans gave neither records nor a db
  // entry.
  if (reference_found(suspects)) {
    header(out, "七、重叠判定依据（为什么没把 CC Switch 并入）");
    for (std::string_view line : REASONING) out << line << '\n';
  }
  out.flush();
}

}  // namespace vireon::collect
