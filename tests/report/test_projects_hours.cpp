// The projects and hourly views over a payload the build made from records: their sums agree with
// the daily view's under every filter, and their three formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "refresher/build.hpp"
#include "report/projects_hours.hpp"

namespace {

using namespace vireon::report;
using vireon::core::R;

constexpr std::int64_t T = 1735761600;  // 2025-01-01T20:00Z, Jan 2 04:00 in UTC+8 (a Thursday)
// Offsets from T land on whole UTC+8 hours: T + 26 * H is Friday Jan 3 06:00, T + 27 * H is Friday
// 07:00.
constexpr std::int64_t H = 3600;

// Sets input tokens as the only token count, so each token total expected below is a plain sum of
// the inp arguments.
R rec(const char* agent, const char* date, const char* session, const char* model, std::int64_t ts,
      const char* project, std::int64_t inp) {
  R r;
  r.agent = agent;
  r.date = date;
  r.session = session;
  r.model = model;
  r.ts = ts;
  r.project = project;
  r.inp = inp;
  return r;
}

// Runs the real build over fixed records with its sources, prices and clocks replaced, so the
// views are tested on the payload shape the build produces and the result does not depend on the
// machine or the day.
Json payload() {
  vireon::refresher::BuildDeps d;
  d.run_all_sources = [](int, const vireon::collect::ProgressFn*) {
    vireon::collect::RunResult out;
    // The six records sum to 175 tokens: 163 in /w/app, 7 in /w/lib and 5 without a project. The
    // id s1 occurs under two agents on purpose, and a ts of 0 marks a record without a time, so
    // changing any record shifts several expectations below.
    out.records = {
        rec("claude-code", "2025-01-02", "s1", "opus", T, "/w/app", 100),
        rec("claude-code", "2025-01-02", "s1", "opus", T + 30 * 60, "/w/app", 20),
        rec("claude-code", "2025-01-03", "s2", "sonnet", T + 26 * H, "/w/lib", 7),
        rec("codex", "2025-01-03", "s1", "gpt", T + 27 * H, "/w/app", 40),
        rec("codex", "2025-01-04", "s9", "gpt", 0, "", 5),  // no time, no project
        rec("gemini-cli", "unknown", "g", "flash", 0, "/w/app", 3),
    };
    return out;
  };
  d.pricing.has_price = [](const std::string&) { return true; };
  d.pricing.is_plan = [](const std::string&) { return false; };
  // One cent per input token keeps costs easy to derive: 163 tokens give the 1.630000 seen in the
  // CSV row.
  d.pricing.cost = [](const R& r) { return std::optional<double>(static_cast<double>(r.inp) * 0.01); };
  d.wall = [] { return static_cast<double>(T + 30 * H); };
  d.mono = [] { return 0.0; };
  return vireon::refresher::build(d, nullptr);
}

// Goes through parse_args, with the view's name put first, so tests use the same options as a
// command line would give. EXPECT_EQ does not stop the test: a bad argument is reported and the
// options are still returned.
Options options(View view, std::vector<std::string> args = {}) {
  args.insert(args.begin(), view_name(view));
  const Parsed p = parse_args(args);
  EXPECT_EQ(p.error, "");
  return p.options;
}

TEST(ProjectsView, RowsSumToTheDailyTotalsUnderEveryFilter) {
  const Json p = payload();
  const std::vector<std::vector<std::string>> filters = {
      {}, {"--agent", "codex"}, {"--since", "2025-01-03"}, {"--until", "2025-01-02"}, {"--model", "opus"}};
  for (const auto& f : filters) {
    SCOPED_TRACE(::testing::PrintToString(f));
    // The daily view is the reference: the same filter goes to both views, so a record dropped or
    // counted twice by just one of them shows up as a difference. For codex both must reach 40 + 5
    // = 45.
    const Json daily = totals(view_rows(p, options(View::Daily, f)));
    const Json rows = project_rows(p, options(View::Projects, f));
    std::int64_t tokens = 0;
    double cost = 0;
    for (const Json& r : rows) {
      tokens += r["tokens"].get<std::int64_t>();
      cost += r["cost"].get<double>();
    }
    EXPECT_EQ(tokens, daily["tokens"]);
    // The two sides may add the same doubles in a different order, so costs are compared with a
    // tolerance while tokens must match exactly.
    EXPECT_NEAR(cost, daily["cost"].get<double>(), 1e-9);
    EXPECT_EQ(project_totals(p, options(View::Projects, f), rows)["tokens"], daily["tokens"]);
  }
}

TEST(ProjectsView, JsonMembersSessionsAgentsAndLastActive) {
  const Json p = payload();
  const Options o = options(View::Projects, {"--json"});
  const Json doc = Json::parse(usage_report(p, o, TableStyle{}));
  EXPECT_EQ(doc["view"], "projects");
  EXPECT_EQ(doc["zone"], "UTC+8");
  // ASSERT rather than EXPECT, because the indexed reads below need all three rows to exist.
  ASSERT_EQ(doc["rows"].size(), 3u) << doc.dump();
  const Json& app = doc["rows"][0];
  EXPECT_EQ(app["project"], "/w/app");
  // The records fold as 100 + 20 + 40 + 3, the largest sum, which puts this project first.
  EXPECT_EQ(app["tokens"], 163);
  // claude-code's s1 and codex's s1 are two sessions; gemini's undated one a third.
  EXPECT_EQ(app["sessions"], 3);
  EXPECT_EQ(app["agents"], Json::parse(R"(["claude-code","codex","gemini-cli"])"));
  // The latest timed record of the project is codex's at T + 27 * H; the gemini record with ts 0
  // adds tokens but no time.
  EXPECT_EQ(app["last_active"], "2025-01-03T07:00:00+08:00");
  EXPECT_EQ(doc["rows"][1]["project"], "/w/lib");
  EXPECT_EQ(doc["rows"][2]["project"], "unknown");
  // The row's one record has no time, so the member is null instead of a date near 1970.
  EXPECT_EQ(doc["rows"][2]["last_active"], nullptr);
  EXPECT_EQ(doc["totals"]["tokens"], 175);
  EXPECT_EQ(doc["totals"]["sessions"], 5);
  EXPECT_EQ(doc["totals"]["projects"], 3);

  const std::string csv = usage_report(p, options(View::Projects, {"--csv"}), TableStyle{});
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")), "project,tokens,cost,requests,sessions,agents,last_active");
  // Agents are joined with semicolons, so the list needs no quoting within a comma-separated row.
  EXPECT_NE(csv.find("/w/app,163,1.630000,4,3,claude-code;codex;gemini-cli,2025-01-03T07:00:00+08:00\r\n"),
            std::string::npos)
      << csv;
}

TEST(ProjectsView, TableFitsANarrowTerminalAndSaysWhenEmpty) {
  const Json p = payload();
  TableStyle narrow;
  narrow.width = 60;
  narrow.english = true;
  const std::string t = usage_report(p, options(View::Projects), narrow);
  EXPECT_NE(t.find("Last active (UTC+8)"), std::string::npos) << t;
  EXPECT_NE(t.find("/w/app"), std::string::npos) << t;
  EXPECT_NE(t.find("Total"), std::string::npos) << t;
  const std::string none = usage_report(p, options(View::Projects, {"--since", "2030-01-01"}), narrow);
  EXPECT_NE(none.find("(no usage in the chosen range)"), std::string::npos) << none;
}

TEST(HourlyView, WeekdaysAndHoursOfTheZoneWithTheUntimedApart) {
  const Json p = payload();
  const Json doc = Json::parse(usage_report(p, options(View::Hourly, {"--json"}), TableStyle{}));
  EXPECT_EQ(doc["view"], "hourly");
  // Thursday 04:00 (120 tokens), Friday 06:00 and 07:00 (7 and 40).
  EXPECT_EQ(doc["rows"], Json::parse(R"([
      {"weekday":3,"hour":4,"tokens":120,"cost":1.2,"requests":2},
      {"weekday":4,"hour":6,"tokens":7,"cost":0.07,"requests":1},
      {"weekday":4,"hour":7,"tokens":40,"cost":0.4,"requests":1}])"));
  EXPECT_EQ(doc["totals"]["tokens"], 167);
  // The two records with ts 0 hold 5 + 3 tokens; with the 167 timed ones they make up the full
  // 175, so nothing is lost from the view.
  EXPECT_EQ(doc["untimed"]["tokens"], 8);
  const Json codex = Json::parse(usage_report(p, options(View::Hourly, {"--json", "--agent", "codex"}), {}));
  EXPECT_EQ(codex["totals"]["tokens"], 40);
  EXPECT_EQ(codex["untimed"]["tokens"], 5);

  TableStyle style;
  style.english = true;
  const std::string t = usage_report(p, options(View::Hourly), style);
  EXPECT_NE(t.find("Hour (UTC+8)"), std::string::npos) << t;
  EXPECT_NE(t.find("04:00"), std::string::npos) << t;
  EXPECT_NE(t.find("8 tokens without a known time are in no hour"), std::string::npos) << t;
  // The header is exactly 33 characters long, so the length passed to substr must change along
  // with any column name.
  EXPECT_EQ(usage_report(p, options(View::Hourly, {"--csv"}), {}).substr(0, 33),
            "weekday,hour,tokens,cost,requests");
}

}  // namespace
