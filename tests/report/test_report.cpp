// The report's arguments, views, filters and output formats over a hand-written payload.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "report/report.hpp"

namespace {

using namespace vireon::report;

TEST(ReportArgs, GoodAndBadArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string error_starts;  // empty: accepted
  };
  // A date must exist in the calendar, so Feb 29 passes for 2024 and fails for 2025, and it must
  // be zero-padded. A range that ends before it starts is blamed on --until. Repeating --json is
  // harmless, while a second view is an error. The three --lang rows that fail show that the last
  // --lang picks the language of the message: "en" then "fr" reports in Chinese, "fr" then "en" in
  // English, though "fr" is the bad value in both.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"weekly", "--json"}, ""},
      {{"models", "--csv", "--since", "2025-01-01", "--until=2025-01-31"}, ""},
      {{"--agent", "claude-code", "--agent", "codex", "--model", "m"}, ""},
      {{"--snapshot", "--lang", "en"}, ""},
      {{"--json", "--json"}, ""},
      {{"--since", "2024-02-29"}, ""},
      {{"--since", "2025-02-29"}, "--since: not a date"},
      {{"--until", "2025-1-5"}, "--until: not a date"},
      {{"--since"}, "--since: missing value"},
      {{"--since", "2025-02-01", "--until", "2025-01-31"}, "--until:"},
      {{"--agent"}, "--agent: missing value"},
      {{"--model="}, "--model: missing value"},
      {{"--device"}, "--device: missing value"},
      {{"--lang", "fr"}, "--lang: 应为 zh 或 en"},
      {{"--lang", "en", "--lang", "fr"}, "--lang: 应为 zh 或 en"},
      {{"--lang", "fr", "--lang", "en"}, "--lang: expected zh or en"},
      {{"--version"}, ""},
      {{"--json", "--csv"}, "--csv: --json and --csv exclude each other"},
      {{"--json=1"}, "--json: takes no value"},
      {{"--frobnicate"}, "--frobnicate: unknown option"},
      {{"yearly"}, "yearly: unknown view"},
      {{"daily", "weekly"}, "weekly: only one view"},
  };
  // In English when asked, also for an argument before --lang.
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Rows with their own --lang stay untouched, since a language added here would take part in
    // what they test.
    if (std::find(args.begin(), args.end(), "--lang") == args.end())
      args.insert(args.begin(), {"--lang", "en"});
    const Parsed p = parse_args(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    if (c.error_starts.empty()) {
      EXPECT_EQ(p.error, "") << joined;
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
      // the message is free to change.
      EXPECT_EQ(p.error.rfind(c.error_starts, 0), 0u) << joined << "-> " << p.error;
    }
  }
  // Chinese by default.
  const std::pair<std::vector<std::string>, std::string> zh[] = {
      {{"--since", "2025-02-29"}, "--since: 不是日期 YYYY-MM-DD：'2025-02-29'"},
      {{"--frobnicate"}, "--frobnicate: 未知选项（--help 列出全部选项）"},
      {{"yearly"},
       "yearly: "
       "未知视图（daily、weekly、monthly、session、agents、models、limits、blocks、projects、hourly、devices"
       "）"},
      {{"--json", "--csv", "--lang", "zh"}, "--csv: --json 与 --csv 只能选一个"},
  };
  // Unlike the table above, this compares whole messages, so a reworded text or a new view in the
  // list must be changed here too.
  for (const auto& [args, want] : zh) EXPECT_EQ(parse_args(args).error, want);
  EXPECT_TRUE(parse_args({"--version"}).options.version);
  // Mixes the "--name=value" and "--name value" forms in one call; repeated --agent values collect
  // in the order given.
  const Parsed p =
      parse_args({"monthly", "--csv", "--since=2025-01-01", "--agent", "a", "--agent", "b", "--lang=en"});
  EXPECT_EQ(p.options.view, View::Monthly);
  EXPECT_EQ(p.options.format, Format::Csv);
  EXPECT_EQ(p.options.since, "2025-01-01");
  EXPECT_EQ(p.options.agents, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(p.options.english);
}

// The token parts derive from tokens by integer division: 1000 gives inp 500, out 250 and cr 125.
// They do not add up to tokens, so a view that computed tokens from its parts would fail these
// tests. Each cell is one request, which makes the requests of a row the number of cells merged
// into it.
Json cell(const char* date, const char* agent, const char* model, const char* session, std::int64_t tokens,
          double cost) {
  return Json{{"date", date}, {"agent", agent}, {"model", model},    {"session", session}, {"tokens", tokens},
              {"cost", cost}, {"requests", 1},  {"inp", tokens / 2}, {"out", tokens / 4},  {"cr", tokens / 8},
              {"cw", 0},      {"think", 0},     {"priced", 1},       {"unpriced", 0}};
}

// 2025-01-05 is a Sunday, 2025-01-06 a Monday.
Json payload() {
  Json p = Json::object();
  p["generated_at"] = "2025-02-01T00:00:00+08:00";
  // Session s1 spans two days, Jan 6 holds two agents, and the last cell has no known day, so
  // grouping by day, session or agent gives different rows. The tokens sum to 15016.
  p["matrix"] = Json::array({cell("2025-01-05", "claude-code", "sonnet", "s1", 1000, 0.5),
                             cell("2025-01-06", "claude-code", "sonnet", "s1", 2000, 1.0),
                             cell("2025-01-06", "codex", "gpt-5", "s2", 4000, 2.0),
                             cell("2025-02-01", "codex", "gpt-5", "s3", 8000, 4.0),
                             cell("unknown", "codex", "gpt-5", "unknown", 16, 0.0)});
  return p;
}

// Strings are taken as they are and other values in their JSON text, so a column of numbers
// compares as {"1000", "6000"}.
std::vector<std::string> column(const Json& rows, const char* member) {
  std::vector<std::string> out;
  for (const Json& r : rows)
    out.push_back(r[member].is_string() ? r[member].get<std::string>() : r[member].dump());
  return out;
}

TEST(ReportViews, GroupAndFilter) {
  Options o;
  o.view = View::Daily;
  Json rows = view_rows(payload(), o);
  EXPECT_EQ(column(rows, "date"),
            (std::vector<std::string>{"2025-01-05", "2025-01-06", "2025-02-01", "unknown"}));
  // Jan 6 merges its two cells, 2000 + 4000; the unknown day keeps a row of its own after the
  // dated ones.
  EXPECT_EQ(column(rows, "tokens"), (std::vector<std::string>{"1000", "6000", "8000", "16"}));
  EXPECT_EQ(totals(rows)["tokens"], 15016);
  EXPECT_DOUBLE_EQ(totals(rows)["cost"].get<double>(), 7.5);

  o.view = View::Weekly;
  // A week is named by its Monday: Sunday Jan 5 belongs to the week of 2024-12-30, in the year
  // before, and Saturday Feb 1 to that of 2025-01-27.
  EXPECT_EQ(column(view_rows(payload(), o), "date"),
            (std::vector<std::string>{"2024-12-30", "2025-01-06", "2025-01-27", "unknown"}));
  o.view = View::Monthly;
  // January folds three cells, 1000 + 2000 + 4000, and the unknown day is not forced into a month.
  EXPECT_EQ(column(view_rows(payload(), o), "tokens"), (std::vector<std::string>{"7000", "8000", "16"}));
  o.view = View::Models;
  EXPECT_EQ(column(view_rows(payload(), o), "model"), (std::vector<std::string>{"gpt-5", "sonnet"}));
  o.view = View::Session;
  // A session is split by day, so s1 appears twice. Within Jan 6, s2 with 4000 tokens comes before
  // s1 with 2000.
  EXPECT_EQ(column(view_rows(payload(), o), "session"),
            (std::vector<std::string>{"s1", "s2", "s1", "s3", "unknown"}));

  // Day edges: both ends are inclusive, and an unknown day lies in no range.
  o.view = View::Agents;
  o.since = "2025-01-06";
  o.until = "2025-01-06";
  rows = view_rows(payload(), o);
  // The order is by tokens, not by name: codex has 4000 and claude-code 2000.
  EXPECT_EQ(column(rows, "agent"), (std::vector<std::string>{"codex", "claude-code"}));
  EXPECT_EQ(totals(rows)["tokens"], 6000);
  // The range must be cleared first: while it is set, the unknown day's 16 tokens would be left
  // out of the sum below.
  o.since.reset();
  o.until.reset();
  o.agents = {"CODEX"};
  o.models = {"gpt-5", "nothing"};
  // Filter values match without regard to case, and several models are alternatives, so "nothing"
  // excludes no row. What remains is 4000 + 8000 + 16.
  EXPECT_EQ(totals(view_rows(payload(), o))["tokens"], 12016);
}

TEST(ReportViews, HugeCountsStopAtTheLimitInsteadOfTurningNegative) {
  constexpr std::int64_t TOP = INT64_MAX;
  Json p = Json::object();
  p["matrix"] =
      Json::array({cell("2025-01-05", "a", "m", "s", TOP, 0), cell("2025-01-05", "a", "m", "s", TOP, 0),
                   cell("2025-01-06", "a", "m", "s", 10, 0)});
  // A stored count beyond the signed range (read back as unsigned) counts as the limit.
  p["matrix"][2]["tokens"] = std::uint64_t{1} << 63;
  Options o;
  o.view = View::Daily;
  const Json rows = view_rows(p, o);
  // The first row caps an addition of two cells; this one has a single cell, so here the limit
  // comes from reading the value 2^63, one more than a signed count can hold.
  EXPECT_EQ(rows[0]["tokens"].get<std::int64_t>(), TOP);
  EXPECT_EQ(rows[1]["tokens"].get<std::int64_t>(), TOP);
  EXPECT_EQ(totals(rows)["tokens"].get<std::int64_t>(), TOP);
  // The sum reaches TOP - 1 after the first two cells, because TOP is odd and each half is rounded
  // down. Only the third cell's 5 crosses the limit, so this checks the cap at its very edge.
  EXPECT_EQ(totals(rows)["inp"].get<std::int64_t>(), TOP);  // TOP / 2 twice, then 5 more
}

TEST(ReportFormats, CsvHasMemberNamesAndNoTotal) {
  Options o;
  o.view = View::Models;
  const std::string csv = csv_report(view_rows(payload(), o), View::Models);
  // The gpt-5 row merges three cells, so inp is 2000 + 4000 + 8. Costs have six decimals, and
  // lines end in CRLF, the last one included.
  EXPECT_EQ(csv,
            "model,tokens,cost,requests,inp,out,cr,cw,think,priced,unpriced\r\n"
            "gpt-5,12016,6.000000,3,6008,3004,1502,0,0,3,0\r\n"
            "sonnet,3000,1.500000,2,1500,750,375,0,0,2,0\r\n");
  // A comma or quote in a value makes the field quoted, with inner quotes doubled. The row also
  // lacks most members, which the writer has to cope with.
  Json odd = Json::array({Json{{"model", "a,\"b\""}, {"tokens", 1}}});
  EXPECT_NE(csv_report(odd, View::Models).find("\"a,\"\"b\"\"\""), std::string::npos);
}

// Measures terminal columns rather than bytes: a Chinese character takes two columns but three
// bytes in UTF-8, so comparing string lengths with the terminal width would be wrong.
int widest_line(const std::string& text) {
  int w = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) w = std::max(w, display_width(line));
  return w;
}

TEST(ReportFormats, TableFitsTheTerminal) {
  Json p = payload();
  // Large values put pressure on the column widths. The totals follow from them: 9876543210 + 7016
  // = 9,876,550,226 tokens, and 123456.78 + 3.50 = $123,460.28.
  p["matrix"][3]["tokens"] = 9'876'543'210LL;
  p["matrix"][3]["inp"] = 5'000'000'000LL;
  p["matrix"][3]["cost"] = 123456.78;
  for (bool english : {false, true}) {
    Options o;
    o.view = View::Session;
    const Json rows = view_rows(p, o);
    TableStyle wide{200, false, english};
    const std::string big = table_report(rows, View::Session, wide);
    EXPECT_LE(widest_line(big), 200) << big;
    EXPECT_NE(big.find("9,876,550,226"), std::string::npos) << big;  // the total, in full
    EXPECT_NE(big.find("$123,460.28"), std::string::npos) << big;
    EXPECT_NE(big.find(english ? "Cache write" : "缓存写"), std::string::npos) << big;
    // With color off, no escape sequence may appear at all, as it would end up in piped or saved
    // output.
    EXPECT_EQ(big.find("\x1b["), std::string::npos);

    TableStyle narrow{80, false, english};
    const std::string small = table_report(rows, View::Session, narrow);
    EXPECT_LE(widest_line(small), 80) << small;
    // At 80 columns the counts are shortened to fit, where the wide table printed every digit.
    EXPECT_NE(small.find("9.88B"), std::string::npos) << small;
    EXPECT_NE(small.find(english ? "Total" : "合计"), std::string::npos) << small;
  }
  // The same rows with color on must contain the bold sequence, which shows that the check for its
  // absence above can fail.
  TableStyle color{80, true, false};
  EXPECT_NE(table_report(view_rows(p, Options{}), View::Daily, color).find("\x1b[1m"), std::string::npos);
  // Two columns for the Chinese character, one for the space and five for the Latin letters.
  EXPECT_EQ(display_width("总 Token"), 8);
}

// Long model names at 80 columns: every row stays one line, the session view keeps its model
// column (cut in the middle, the date kept), and costs without a price say so.
TEST(ReportFormats, NarrowTablesCutNamesAndKeepTheModel) {
  Json p = payload();
  // Naming glm-4.6 as a plan model is what makes its unpriced request read 套餐 (plan);
  // mystery-model is not listed, so its request reads 未计价 (no price).
  p["kpi_all"] = Json{{"plan_models", Json::array({"glm-4.6"})}};
  p["matrix"] =
      Json::array({cell("2025-01-05", "claude-code",
                        "claude-sonnet-4-5-20250929-with-a-very-long-suffix-20250929", "s1", 123456789, 12.5),
                   cell("2025-01-05", "claude-code", "claude-opus-4-1-20250805-and-a-longer-tail-20250805",
                        "s1", 98765432, 40),
                   cell("2025-01-06", "workbuddy-ai", "glm-4.6", "plan-session", 5000, 0),
                   cell("2025-01-06", "some-very-long-registry-tool-id", "mystery-model", "x1", 700, 0)});
  p["matrix"][2]["unpriced"] = 1;
  p["matrix"][3]["unpriced"] = 1;
  struct Case {
    View view;
    int width;
    std::vector<std::string> want;
    std::vector<std::string> gone;
  };
  // Space is won by dropping whole columns: input and cache read are gone at 80, and the tool
  // column as well at 60. The two long Claude names differ in their date tails, so a cut that kept
  // only the beginning would lose the dates that are looked for here.
  const Case cases[] = {
      {View::Session, 80, {"模型", "…20250929", "…20250805", "套餐", "未计价", "$12.50"}, {"输入", "缓存读"}},
      {View::Session, 60, {"模型", "…20250929", "会话", "套餐"}, {"工具"}},
      {View::Models, 40, {"…20250929", "glm-4.6", "套餐", "未计价"}, {}},
      {View::Agents, 50, {"claude-code", "…", "未计价"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(view_name(c.view)) + " at " + std::to_string(c.width));
    Options o;
    o.view = c.view;
    const std::string table = table_report(view_rows(p, o), c.view, TableStyle{c.width, false, false});
    EXPECT_LE(widest_line(table), c.width) << table;
    const auto lines = std::count(table.begin(), table.end(), '\n');
    // A cell that wrapped would add a line break, so the exact count catches it. The four extra
    // lines are the table's own, apart from the data: the models view has four rows and must print
    // eight lines.
    EXPECT_EQ(lines, static_cast<long>(view_rows(p, o).size()) + 4) << "one line per row\n" << table;
    for (const std::string& w : c.want) EXPECT_NE(table.find(w), std::string::npos) << w << "\n" << table;
    for (const std::string& g : c.gone) EXPECT_EQ(table.find(g), std::string::npos) << g << "\n" << table;
  }
  Options o;
  o.view = View::Models;
  const Json rows = view_rows(p, o);
  // Two requests are unpriced, but only the one for glm-4.6 counts as plan usage.
  EXPECT_EQ(totals(rows)["plan"], 1);
  EXPECT_NE(table_report(rows, View::Models, TableStyle{120, false, true}).find("plan"), std::string::npos);
}

// An --agent or --model the data does not have is named with the ones it has.
TEST(ReportArgs, UnknownFiltersNameTheKnownOnes) {
  struct Case {
    std::vector<std::string> agents, models;
    bool english;
    std::string want;
  };
  // An empty want means the filters are accepted. Matching ignores case but takes no prefixes, so
  // "CODEX" passes and "claud" does not. The message lists what the data holds, in the language of
  // the options.
  const Case cases[] = {
      {{"CODEX"}, {"GPT-5"}, false, ""},
      {{"kimi"}, {}, false, ""},  // a tool the collection reads, without data here
      {{"claud"}, {}, false, "--agent claud：未知的工具；数据中的工具：claude-code, codex"},
      {{}, {"gpt5"}, true, "--model gpt5: unknown model; models in the data: gpt-5, sonnet"},
  };
  for (const auto& c : cases) {
    Options o;
    o.agents = c.agents;
    o.models = c.models;
    o.english = c.english;
    // The last argument adds tools that are accepted without having data; they do not appear in
    // the list of the message, which names only tools found in the payload.
    EXPECT_EQ(unknown_filter(payload(), o, {"kimi"}), c.want);
  }
  Options o;
  o.agents = {"x"};
  // With an empty payload there is nothing to list, so the message says that instead of ending in
  // an empty list.
  EXPECT_EQ(unknown_filter(Json::object(), o, {}), "--agent x：未知的工具；数据中还没有任何工具");
}

}  // namespace
