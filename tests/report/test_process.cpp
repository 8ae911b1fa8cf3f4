// vireon-report against the dashboard: on one fixture home, a headless vireon's /api/summary and
// the report's JSON and CSV give the same totals, days and models; the date filters cut at UTC+8
// day edges; bad arguments exit 2 naming the argument.
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using vireon::core::Json;
using vireon::testing::run_program;
using namespace std::chrono_literals;

// Two sessions of two models; 2025-01-15T16:30Z is already 2025-01-16 in UTC+8.
constexpr const char* CLAUDE_LINES =
    R"({"type":"assistant","timestamp":"2025-01-15T10:00:00Z","sessionId":"sess-aaaaaaaaaaaa-1",)"
    R"("message":{"id":"m1","model":"claude-sonnet-4-20250514","usage":{"input_tokens":100,)"
    R"("cache_creation_input_tokens":10,"cache_read_input_tokens":300,"output_tokens":50}}})"
    "\n"
    R"({"type":"assistant","timestamp":"2025-01-15T15:59:59Z","sessionId":"sess-aaaaaaaaaaaa-1",)"
    R"("message":{"id":"m2","model":"claude-sonnet-4-20250514","usage":{"input_tokens":7,"output_tokens":3}}})"
    "\n"
    R"({"type":"assistant","timestamp":"2025-01-15T16:30:00Z","sessionId":"sess-bbbbbbbbbbbb-2",)"
    R"("message":{"id":"m3","model":"claude-opus-4-20250514","usage":{"input_tokens":200,"output_tokens":20}}})"
    "\n"
    R"({"type":"assistant","timestamp":"2025-01-20T01:00:00Z","sessionId":"sess-bbbbbbbbbbbb-2",)"
    R"("message":{"id":"m4","model":"claude-opus-4-20250514","usage":{"input_tokens":1000,"output_tokens":500}}})"
    "\n";

// A sandbox with the fixture home, and ports above the other process tests' ranges.
class Sandbox : public vireon::testing::Sandbox {
 public:
  Sandbox() : vireon::testing::Sandbox("report") {
    write(".claude/projects/demo/session.jsonl", CLAUDE_LINES);
    set("VR_WORKERS", std::nullopt);
    set("COLUMNS", std::nullopt);
    // The prices come from the snapshot in the executables' folder, as for the program.
    write(res() / "pricing-bundled.json.gz",
          vireon::testing::slurp(vireon::testing::bin_dir() / "pricing-bundled.json.gz"));
  }
};

Json dashboard_summary(const Sandbox& box, const fs::path& state_dir) {
  vireon::testing::Child prog(box, "vireon", {}, "vireon");
  const std::string address = prog.first_line();
  if (address.empty()) return Json();
  httplib::Client c("127.0.0.1", std::atoi(address.c_str() + address.rfind(':') + 1));
  c.set_read_timeout(10, 0);
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  Json body;
  while (std::chrono::steady_clock::now() < give_up) {
    auto res = c.Get("/api/summary");
    if (res && res->status == 200) {
      body = Json::parse(res->body, nullptr, false);
      if (body.is_object() && body["_meta"]["has_data"] == true &&
          fs::exists(state_dir / "last-build.json")) {
        break;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  prog.stop();
  return body;
}

// Runs vireon-report with --json added to `args` and parses its standard output. The checks on
// exit code and error output do not end the caller, so after a failed run the result can be a
// discarded value.
Json report_json(const Sandbox& box, const std::vector<std::string>& args) {
  std::vector<std::string> all = args;
  all.push_back("--json");
  const auto f = run_program(box, "vireon-report", all, "report");
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.err, "");  // not a terminal: no progress line
  return Json::parse(f.out, nullptr, false);
}

// Adds up `number` over the rows that share the same `key`, so tables of different grain become
// comparable: several matrix rows of one day fold into one entry, as the daily view has it. Each
// row needs both members, `key` as a string and `number` as a number. No rows give an empty map.
std::map<std::string, double> by(const Json& rows, const char* key, const char* number) {
  std::map<std::string, double> out;
  for (const Json& r : rows) out[r[key].get<std::string>()] += r[number].get<double>();
  return out;
}

TEST(ReportProcess, EqualsTheDashboard) {
#ifdef _WIN32
  GTEST_SKIP() << "the desktop program is not built for Windows yet";
#endif
  Sandbox box;
  const Json summary = dashboard_summary(box, box.data_dir());
  ASSERT_TRUE(summary.is_object()) << "no summary from vireon";
  ASSERT_EQ(summary["scan_errors"].size(), 0u) << summary["scan_errors"].dump();
  const Json& kpi = summary["kpi_all"];
  ASSERT_EQ(kpi["tokens"], 2190);

  const Json daily = report_json(box, {"daily"});
  ASSERT_TRUE(daily.is_object());
  EXPECT_EQ(daily["view"], "daily");
  EXPECT_EQ(daily["totals"]["tokens"], kpi["tokens"]);
  EXPECT_EQ(daily["totals"]["requests"], kpi["requests"]);
  EXPECT_NEAR(daily["totals"]["cost"].get<double>(), kpi["cost_usd"].get<double>(), 1e-9);
  EXPECT_GT(kpi["cost_usd"].get<double>(), 0);  // priced: the comparison covers cost too
  for (const char* n : {"tokens", "cost", "requests", "inp", "out", "cr", "cw"}) {
    EXPECT_EQ(by(daily["rows"], "date", n), by(summary["matrix"], "date", n)) << n;
  }
  EXPECT_EQ(by(daily["rows"], "date", "tokens"),
            (std::map<std::string, double>{{"2025-01-15", 470}, {"2025-01-16", 220}, {"2025-01-20", 1500}}));

  const Json models = report_json(box, {"models"});
  EXPECT_EQ(by(models["rows"], "model", "tokens"), by(summary["models"], "name", "tokens"));
  const auto cost_a = by(models["rows"], "model", "cost"), cost_b = by(summary["models"], "name", "cost");
  ASSERT_EQ(cost_a.size(), cost_b.size());
  for (const auto& [m, c] : cost_b) EXPECT_NEAR(cost_a.at(m), c, 1e-9) << m;
  const Json agents = report_json(box, {"agents"});
  EXPECT_EQ(by(agents["rows"], "agent", "tokens"), by(summary["agents"], "name", "tokens"));

  // CSV: the same day rows, a header of member names.
  const auto csv = run_program(box, "vireon-report", {"--csv"}, "csv");
  ASSERT_EQ(csv.code, 0) << csv.err;
  std::istringstream lines(csv.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line,
            "date,tokens,cost,requests,inp,out,cr,cw,think,priced,unpriced,tool_cost,tool_cost_compared,"
            "tool_cost_estimate,tool_cost_diff_pct\r");
  std::map<std::string, double> csv_tokens;
  while (std::getline(lines, line)) {
    csv_tokens[line.substr(0, line.find(','))] = std::stod(line.substr(line.find(',') + 1));
  }
  EXPECT_EQ(csv_tokens, by(summary["matrix"], "date", "tokens"));

  // Day edges in UTC+8: 15:59:59Z is still the 15th, 16:30Z the 16th.
  EXPECT_EQ(report_json(box, {"--until", "2025-01-15"})["totals"]["tokens"], 470);
  EXPECT_EQ(report_json(box, {"--since", "2025-01-16", "--until", "2025-01-16"})["totals"]["tokens"], 220);
  EXPECT_EQ(report_json(box, {"--model", "claude-opus-4-20250514"})["totals"]["tokens"], 1720);

  // The snapshot is the dashboard's last build, numbers and all.
  const Json snap = report_json(box, {"models", "--snapshot"});
  EXPECT_EQ(snap["generated_at"], summary["generated_at"]);
  EXPECT_EQ(snap["rows"], models["rows"]);
}

// The settings file's currency and budgets reach the report as the program reads them: the table
// in yuan, the JSON with the currency, the converted costs and the budget state of today (a
// record of now against a budget it passes), and --currency with --rate overriding the file.
TEST(ReportProcess, SettingsCurrencyAndBudgets) {
  Sandbox box;
  const std::string now = [] {
    const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return std::string(buf);
  }();
  box.write(
      ".claude/projects/today/session.jsonl",
      R"({"type":"assistant","timestamp":")" + now + R"(","sessionId":"sess-cccccccccccc-3",)" +
          R"("message":{"id":"m9","model":"claude-sonnet-4-20250514","usage":{"input_tokens":1000000,)" +
          R"("output_tokens":0}}})" + "\n");
  box.write(
      ".claude/projects/odd/session.jsonl",
      R"({"type":"assistant","timestamp":"2025-01-10T01:00:00Z","sessionId":"sess-dddddddddddd-4",)"
      R"("message":{"id":"m8","model":"mystery-model-x","usage":{"input_tokens":10,"output_tokens":1}}})"
      "\n");
  box.write(box.config_dir() / "settings.json",
            R"({"currency":"CNY","currency_rate":7,"budgets":[{"period":"day","amount":25},)"
            R"({"period":"month","agent":"codex","amount":5}]})");
  const Json doc = report_json(box, {"daily"});
  EXPECT_EQ(doc["currency"], "CNY");
  EXPECT_EQ(doc["currency_rate"], 7);
  const double usd = doc["totals"]["cost"].get<double>();
  ASSERT_GT(usd, 3);  // a million input tokens at the catalogue's price
  EXPECT_NEAR(doc["totals"]["cost_cny"].get<double>(), usd * 7, 1e-5);
  EXPECT_TRUE(doc["totals"]["tool_cost"].is_null());  // Claude Code records carry no cost of their own
  const Json& budgets = doc["budgets"];
  EXPECT_EQ(budgets["currency"], "CNY");
  ASSERT_EQ(budgets["budgets"].size(), 2u);
  // Today's record of the day budget: more than 21 yuan of 25 is past 80 %, and the report
  // tells no one.
  const Json& today = doc["rows"].back();  // the newest day, today's
  EXPECT_EQ(budgets["budgets"][0]["start"], today["date"]);
  EXPECT_NEAR(budgets["budgets"][0]["spent"].get<double>(), today["cost"].get<double>() * 7, 1e-5);
  EXPECT_GE(budgets["budgets"][0]["level"].get<int>(), 80);
  EXPECT_EQ(budgets["budgets"][0]["told"], 0);
  EXPECT_EQ(budgets["budgets"][1]["spent"], 0);
  EXPECT_FALSE(fs::exists(box.data_dir() / "budget-alerts.json"));

  const auto table = run_program(box, "vireon-report", {"monthly"}, "table");
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("¥"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find("$"), std::string::npos) << table.out;
  // The unpriced model's month says so, and the table's foot says where a price goes.
  EXPECT_NE(table.out.find("未计价"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("未计价的模型：在 " + (box.config_dir() / "custom-pricing.json").string() + " 中"),
            std::string::npos)
      << table.out;
  const auto eur = run_program(box, "vireon-report", {"--csv", "--currency", "EUR", "--rate", "0.5"}, "eur");
  ASSERT_EQ(eur.code, 0) << eur.err;
  EXPECT_NE(eur.out.find(",cost_eur,tool_cost_eur\r\n"), std::string::npos) << eur.out;
  const auto no_rate = run_program(box, "vireon-report", {"--currency", "EUR"}, "norate");
  EXPECT_EQ(no_rate.code, 2);
  EXPECT_NE(no_rate.err.find("EUR 需要汇率"), std::string::npos) << no_rate.err;
  const auto usd_table = run_program(box, "vireon-report", {"--currency", "usd"}, "usd");
  EXPECT_NE(usd_table.out.find("$"), std::string::npos) << usd_table.out;
}

// Tokens per agent and day of a payload's matrix (or of rows with an agent and a date).
std::map<std::pair<std::string, std::string>, double> agent_days(const Json& rows, const char* number) {
  std::map<std::pair<std::string, std::string>, double> out;
  for (const Json& r : rows)
    out[{r["agent"].get<std::string>(), r["date"].get<std::string>()}] += r[number].get<double>();
  return out;
}

TEST(ReportProcess, EveryFormatFixtureGivesTheSameDaysToBoth) {
#ifdef _WIN32
  GTEST_SKIP() << "the desktop program is not built for Windows yet";
#endif
  // The fixtures of tests/fixtures laid out as the tools write them on Linux, found from HOME alone.
  Sandbox box;
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                           "XDG_STATE_HOME", "CLAUDE_CONFIG_DIR", "CODEX_HOME"})
    box.set(name, std::nullopt);
  const fs::path fx = VIREON_FIXTURES;
  fs::remove_all(box.home() / ".claude");
  const auto copy = [](const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  };
  // Claude Code in its XDG folder, and the same session once more under ~/.claude: counted once.
  copy(fx / "claude/home/.claude", box.home() / ".config/claude");
  copy(fx / "claude/home/.claude", box.home() / ".claude");
  for (const char* name : {"codex", "gemini", "cline"}) copy(fx / name / "home", box.home());
  {
    const fs::path db = box.home() / ".local/share/opencode/opencode.db";
    fs::create_directories(db.parent_path());
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.string().c_str(), &conn), SQLITE_OK);
    const std::string sql = vireon::testing::slurp(fx / "opencode_layouts/db/newest.sql");
    EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
    sqlite3_close(conn);
  }
  // Worked out by hand from the fixtures (tokens = inp + cw + cr + out; days in UTC+8):
  //   Claude Code  3 messages on 03-02                          24,481
  //   Codex        parent 1,100 + 2,200 on 03-01; fork 1,600, sub-agent 550 and the 5e1d session's
  //                5,400 + 7,500 on 03-02 (six turns)
  //   OpenCode     1,350 on 03-01; 1,780 + 420 on 03-02 (three messages, $0.06 of its own)
  //   Gemini CLI   1,650 on 03-01; 620 + 3,500 + 110 on 03-02
  //   Cline        9,352 on 03-01; 9,724 on 03-02 ($0.0461 of its own)
  const std::map<std::pair<std::string, std::string>, double> want = {
      {{"claude-code", "2025-03-02"}, 24481}, {{"codex", "2025-03-01"}, 3300},
      {{"codex", "2025-03-02"}, 15050},       {{"opencode", "2025-03-01"}, 1350},
      {{"opencode", "2025-03-02"}, 2200},     {{"gemini-cli", "2025-03-01"}, 1650},
      {{"gemini-cli", "2025-03-02"}, 4230},   {{"cline", "2025-03-01"}, 9352},
      {{"cline", "2025-03-02"}, 9724}};
  const std::map<std::string, double> requests = {
      {"claude-code", 3}, {"codex", 6}, {"opencode", 3}, {"gemini-cli", 4}, {"cline", 2}};

  const Json summary = dashboard_summary(box, box.home() / ".local" / "state" / "vireon");
  ASSERT_TRUE(summary.is_object()) << "no summary from vireon";
  EXPECT_EQ(summary["scan_errors"].size(), 0u) << summary["scan_errors"].dump();
  EXPECT_EQ(agent_days(summary["matrix"], "tokens"), want);
  EXPECT_EQ(by(summary["agents"], "name", "requests"), requests);
  std::map<std::string, double> own_cost;
  for (const Json& r : summary["matrix"]) {
    if (!r["tool_cost"].is_null()) own_cost[r["agent"].get<std::string>()] += r["tool_cost"].get<double>();
  }
  ASSERT_EQ(own_cost.size(), 2u);
  EXPECT_NEAR(own_cost["opencode"], 0.06, 1e-9);
  EXPECT_NEAR(own_cost["cline"], 0.0461, 1e-9);
  EXPECT_EQ(summary["agent_names"]["gemini-cli"], "Gemini CLI");
  // The models of the days: OpenCode's session switches model after midnight.
  std::map<std::string, double> opencode_models;
  for (const Json& r : summary["matrix"]) {
    if (r["agent"] == "opencode")
      opencode_models[r["date"].get<std::string>() + " " + r["model"].get<std::string>()] +=
          r["tokens"].get<double>();
  }
  EXPECT_EQ(opencode_models, (std::map<std::string, double>{{"2025-03-01 claude-sonnet-4", 1350},
                                                            {"2025-03-02 claude-sonnet-4", 1780},
                                                            {"2025-03-02 gpt-5", 420}}));

  // The report reads the same files to the same numbers.
  const Json agents = report_json(box, {"agents"});
  EXPECT_EQ(by(agents["rows"], "agent", "tokens"), by(summary["agents"], "name", "tokens"));
  EXPECT_EQ(by(agents["rows"], "agent", "requests"), requests);
  const Json daily = report_json(box, {"daily"});
  for (const char* n : {"tokens", "requests", "inp", "out", "cr", "cw", "think"}) {
    EXPECT_EQ(by(daily["rows"], "date", n), by(summary["matrix"], "date", n)) << n;
  }
  const Json models = report_json(box, {"models"});
  EXPECT_EQ(by(models["rows"], "model", "tokens"), by(summary["models"], "name", "tokens"));
}

TEST(ReportProcess, ExitCodes) {
  Sandbox box;
  const auto bad = run_program(box, "vireon-report", {"--since", "yesterday"}, "bad");
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "vireon-report: --since: 不是日期 YYYY-MM-DD：'yesterday'\n");  // Chinese by default
  const auto no_snapshot = run_program(box, "vireon-report", {"--snapshot", "--lang", "en"}, "nosnap");
  EXPECT_EQ(no_snapshot.code, 1);
  EXPECT_NE(no_snapshot.err.find("no last build"), std::string::npos) << no_snapshot.err;
  const auto table = run_program(box, "vireon-report", {"--lang", "en"}, "table");
  EXPECT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("2025-01-20"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Total"), std::string::npos);
  EXPECT_EQ(table.out.find("\x1b["), std::string::npos);  // not a terminal: no colour

  // A filter the data does not know exits 2 naming the known ones, in the chosen language.
  const auto agent = run_program(box, "vireon-report", {"--agent", "claud"}, "agent");
  EXPECT_EQ(agent.code, 2);
  EXPECT_EQ(agent.out, "");
  EXPECT_EQ(agent.err.rfind("vireon-report: --agent claud：未知的工具；数据中的工具：", 0), 0u) << agent.err;
  const auto model = run_program(box, "vireon-report", {"--model", "opus", "--lang", "en"}, "model");
  EXPECT_EQ(model.code, 2);
  EXPECT_NE(model.err.find("unknown model; models in the data: claude-opus-4-20250514"), std::string::npos)
      << model.err;
  for (const char* program : {"vireon-report", "vireon-audit", "vireon-registry", "vireon-pricing"}) {
    const auto version = run_program(box, program, {"--version"}, std::string(program) + "-version");
    EXPECT_EQ(version.code, 0) << program;
    EXPECT_EQ(version.out.rfind(std::string(program) + " ", 0), 0u) << version.out;
  }
}

}  // namespace

namespace {

std::string iso_z(std::int64_t epoch) {
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string codex_turn(std::int64_t at, std::int64_t total, const std::string& limits) {
  const std::string usage = R"({"input_tokens":)" + std::to_string(total) +
                            R"(,"output_tokens":0,"total_tokens":)" + std::to_string(total) + "}";
  return R"({"timestamp":")" + iso_z(at) +
         R"(","type":"event_msg","payload":{"type":"token_count","info":{)" + R"("total_token_usage":)" +
         usage + R"(,"last_token_usage":)" + usage + R"(},"rate_limits":)" + limits + "}}\n";
}

}  // namespace

TEST(ReportProcess, LimitsAndBlocksViews) {
  Sandbox box;
  // A Codex session of the last hour (two turns, 1,000 and 3,000 tokens), whose last event reports a current
  // 5-hour window and a weekly one whose reset has just passed; a Claude Code message two hours ago.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::string limits = R"({"primary":{"used_percent":42.5,"window_minutes":300,"resets_at":)" +
                             std::to_string(now + 7200) +
                             R"(},"secondary":{"used_percent":80,"window_minutes":10080,"resets_at":)" +
                             std::to_string(now - 60) + "}}";
  box.write(
      ".codex/sessions/2026/01/01/rollout-2026-01-01T00-00-00-0195a000-0000-7000-8000-0000000000aa.jsonl",
      codex_turn(now - 3000, 1000, limits) + codex_turn(now - 600, 3000, limits));
  box.write(".claude/projects/demo/recent.jsonl",
            R"({"type":"assistant","timestamp":")" + iso_z(now - 7200) +
                R"(","sessionId":"recent","message":{"id":"r1","model":"claude-sonnet-4-20250514",)"
                R"("usage":{"input_tokens":500,"output_tokens":20}}})"
                "\n");

  const Json lim = report_json(box, {"limits"});
  ASSERT_TRUE(lim.is_object());
  EXPECT_EQ(lim["view"], "limits");
  ASSERT_EQ(lim["limits"].size(), 2u) << lim.dump();
  const Json& five = lim["limits"][0];
  EXPECT_EQ(five["agent"], "codex");
  EXPECT_EQ(five["window"], "5h");
  EXPECT_EQ(five["window_minutes"], 300);
  EXPECT_EQ(five["used_percent"], 42.5);
  EXPECT_EQ(five["expired"], false);
  EXPECT_EQ(five["resets_at"].get<std::string>().substr(19), "+08:00");
  EXPECT_EQ(lim["limits"][1]["window"], "weekly");
  EXPECT_EQ(lim["limits"][1]["expired"], true);

  const Json blocks = report_json(box, {"blocks"});
  ASSERT_TRUE(blocks.is_object());
  std::map<std::string, std::int64_t> tokens;
  for (const Json& r : blocks["rows"]) {
    EXPECT_EQ(r["active"], true) << r.dump();
    for (const char* m : {"start", "end", "cost"}) EXPECT_TRUE(r.contains(m)) << m;
    tokens[r["agent"].get<std::string>()] += r["tokens"].get<std::int64_t>();
  }
  // The fixture's Claude Code lines of 2025 lie outside the last seven days.
  EXPECT_EQ(tokens, (std::map<std::string, std::int64_t>{{"claude-code", 520}, {"codex", 4000}}));
  EXPECT_EQ(blocks["totals"]["tokens"], 4520);
  EXPECT_EQ(blocks["active"].size(), 2u);
  EXPECT_EQ(report_json(box, {"blocks", "--agent", "codex"})["totals"]["tokens"], 4000);

  const auto csv = run_program(box, "vireon-report", {"blocks", "--csv"}, "blocks-csv");
  EXPECT_EQ(csv.code, 0) << csv.err;
  EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')), "agent,start,end,tokens,cost,requests,active\r");
  const auto table = run_program(box, "vireon-report", {"limits", "--lang", "en"}, "limits-table");
  EXPECT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("42.5%"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("expired"), std::string::npos) << table.out;
}
