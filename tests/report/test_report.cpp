// The report's arguments, views, filters and output formats over a hand-written payload.
#include <gtest/gtest.h>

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
      {{"--lang", "fr"}, "--lang: expected zh or en"},
      {{"--json", "--csv"}, "--csv: --json and --csv exclude each other"},
      {{"--json=1"}, "--json: takes no value"},
      {{"--frobnicate"}, "--frobnicate: unknown option"},
      {{"yearly"}, "yearly: unknown view"},
      {{"daily", "weekly"}, "weekly: only one view"},
  };
  for (const Case& c : cases) {
    const Parsed p = parse_args(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    if (c.error_starts.empty()) {
      EXPECT_EQ(p.error, "") << joined;
    } else {
      EXPECT_EQ(p.error.rfind(c.error_starts, 0), 0u) << joined << "-> " << p.error;
    }
  }
  const Parsed p =
      parse_args({"monthly", "--csv", "--since=2025-01-01", "--agent", "a", "--agent", "b", "--lang=en"});
  EXPECT_EQ(p.options.view, View::Monthly);
  EXPECT_EQ(p.options.format, Format::Csv);
  EXPECT_EQ(p.options.since, "2025-01-01");
  EXPECT_EQ(p.options.agents, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(p.options.english);
}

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
  p["matrix"] = Json::array({cell("2025-01-05", "claude-code", "sonnet", "s1", 1000, 0.5),
                             cell("2025-01-06", "claude-code", "sonnet", "s1", 2000, 1.0),
                             cell("2025-01-06", "codex", "gpt-5", "s2", 4000, 2.0),
                             cell("2025-02-01", "codex", "gpt-5", "s3", 8000, 4.0),
                             cell("unknown", "codex", "gpt-5", "unknown", 16, 0.0)});
  return p;
}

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
  EXPECT_EQ(column(rows, "tokens"), (std::vector<std::string>{"1000", "6000", "8000", "16"}));
  EXPECT_EQ(totals(rows)["tokens"], 15016);
  EXPECT_DOUBLE_EQ(totals(rows)["cost"].get<double>(), 7.5);

  o.view = View::Weekly;
  EXPECT_EQ(column(view_rows(payload(), o), "date"),
            (std::vector<std::string>{"2024-12-30", "2025-01-06", "2025-01-27", "unknown"}));
  o.view = View::Monthly;
  EXPECT_EQ(column(view_rows(payload(), o), "tokens"), (std::vector<std::string>{"7000", "8000", "16"}));
  o.view = View::Models;
  EXPECT_EQ(column(view_rows(payload(), o), "model"), (std::vector<std::string>{"gpt-5", "sonnet"}));
  o.view = View::Session;
  EXPECT_EQ(column(view_rows(payload(), o), "session"),
            (std::vector<std::string>{"s1", "s2", "s1", "s3", "unknown"}));

  // Day edges: both ends are inclusive, and an unknown day lies in no range.
  o.view = View::Agents;
  o.since = "2025-01-06";
  o.until = "2025-01-06";
  rows = view_rows(payload(), o);
  EXPECT_EQ(column(rows, "agent"), (std::vector<std::string>{"codex", "claude-code"}));
  EXPECT_EQ(totals(rows)["tokens"], 6000);
  o.since.reset();
  o.until.reset();
  o.agents = {"CODEX"};
  o.models = {"gpt-5", "nothing"};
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
  EXPECT_EQ(rows[0]["tokens"].get<std::int64_t>(), TOP);
  EXPECT_EQ(rows[1]["tokens"].get<std::int64_t>(), TOP);
  EXPECT_EQ(totals(rows)["tokens"].get<std::int64_t>(), TOP);
  EXPECT_EQ(totals(rows)["inp"].get<std::int64_t>(), TOP);  // TOP / 2 twice, then 5 more
}

TEST(ReportFormats, CsvHasMemberNamesAndNoTotal) {
  Options o;
  o.view = View::Models;
  const std::string csv = csv_report(view_rows(payload(), o), View::Models);
  EXPECT_EQ(csv,
            "model,tokens,cost,requests,inp,out,cr,cw,think,priced,unpriced\r\n"
            "gpt-5,12016,6.000000,3,6008,3004,1502,0,0,3,0\r\n"
            "sonnet,3000,1.500000,2,1500,750,375,0,0,2,0\r\n");
  Json odd = Json::array({Json{{"model", "a,\"b\""}, {"tokens", 1}}});
  EXPECT_NE(csv_report(odd, View::Models).find("\"a,\"\"b\"\"\""), std::string::npos);
}

int widest_line(const std::string& text) {
  int w = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) w = std::max(w, display_width(line));
  return w;
}

TEST(ReportFormats, TableFitsTheTerminal) {
  Json p = payload();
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
    EXPECT_EQ(big.find("\x1b["), std::string::npos);

    TableStyle narrow{80, false, english};
    const std::string small = table_report(rows, View::Session, narrow);
    EXPECT_LE(widest_line(small), 80) << small;
    EXPECT_NE(small.find("9.9B"), std::string::npos) << small;
    EXPECT_NE(small.find(english ? "Total" : "合计"), std::string::npos) << small;
  }
  TableStyle color{80, true, false};
  EXPECT_NE(table_report(view_rows(p, Options{}), View::Daily, color).find("\x1b[1m"), std::string::npos);
  EXPECT_EQ(display_width("总 Token"), 8);
}

}  // namespace
