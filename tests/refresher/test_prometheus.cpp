// The program's /metrics against Debian's Prometheus: promtool accepts what the running program
// serves, and a private Prometheus on loopback that scrapes it answers queries equal to
// vireon-report's totals for the same fixture home.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "tests/refresher/prom_tools.hpp"
#include "tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using vireon::core::Json;
using vireon::refresher::testing::find_on_path;
using vireon::refresher::testing::MISSING_TOOL;
using namespace std::chrono_literals;

// A hang guard, not a timing threshold.
constexpr auto STUCK = 120s;

// Two models on two days; the second model has no cache figures.
constexpr const char* CLAUDE_LINES =
    R"({"type":"assistant","timestamp":"2025-01-15T10:00:00Z","sessionId":"sess-aaaaaaaaaaaa-1",)"
    R"("message":{"id":"m1","model":"claude-sonnet-4-20250514","usage":{"input_tokens":100,)"
    R"("cache_creation_input_tokens":10,"cache_read_input_tokens":300,"output_tokens":50}}})"
    "\n"
    R"({"type":"assistant","timestamp":"2025-01-16T02:00:00Z","sessionId":"sess-bbbbbbbbbbbb-2",)"
    R"("message":{"id":"m2","model":"claude-opus-4-20250514","usage":{"input_tokens":1000,"output_tokens":500}}})"
    "\n";

// A home with one session file that holds two replies of 460 and 1500 tokens, in two sessions and
// on two models.
class Sandbox : public vireon::testing::Sandbox {
 public:
  Sandbox() : vireon::testing::Sandbox("metrics") {
    write(".claude/projects/demo/session.jsonl", CLAUDE_LINES);
    set("VR_WORKERS", std::nullopt);
    // Priced from the snapshot beside the executables, so the cost comparison means something.
    write(res() / "pricing-bundled.json.gz",
          vireon::testing::slurp(vireon::testing::bin_dir() / "pricing-bundled.json.gz"));
  }
};

// Retries pred every 100 ms until STUCK has passed, then tries once more, so a condition met
// during the last sleep still counts. Unlike a returned body, the result tells success from
// timeout.
template <typename Pred>
bool poll(Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + STUCK;
  while (std::chrono::steady_clock::now() < give_up) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// The value of an instant query's one result, or nothing while Prometheus has none.
std::optional<double> query(httplib::Client& c, const std::string& q) {
  // Passing the query as a parameter gets its braces, quotes and equals signs URL-encoded.
  auto res = c.Get("/api/v1/query", httplib::Params{{"query", q}}, httplib::Headers{});
  if (!res || res->status != 200) return std::nullopt;
  const Json body = Json::parse(res->body, nullptr, false);
  if (!body.is_object() || body["status"] != "success") return std::nullopt;
  const Json& result = body["data"]["result"];
  // Zero results mean that nothing has been scraped yet. Several results also give nothing, so a
  // query has to select or aggregate down to a single series.
  if (!result.is_array() || result.size() != 1) return std::nullopt;
  // Prometheus gives a sample as a pair of time and value, with the value as a string, so element
  // 1 is converted here.
  return std::stod(result[0]["value"][1].get<std::string>());
}

TEST(PrometheusProcess, PromtoolAcceptsTheProgramsTextAndAScrapeEqualsTheReport) {
#ifdef _WIN32
  GTEST_SKIP() << "the desktop program is not built for Windows yet";
#endif
  // Both tools are looked up before anything is started, so a skip leaves no process running.
  const auto promtool = find_on_path("promtool");
  if (!promtool) GTEST_SKIP() << "promtool" << MISSING_TOOL;
  const auto prometheus = find_on_path("prometheus");
  if (!prometheus) GTEST_SKIP() << "prometheus" << MISSING_TOOL;

  Sandbox box;
  vireon::testing::Child prog(box, "vireon", {}, "vireon");
  const std::string address = prog.first_line(STUCK);
  ASSERT_FALSE(address.empty()) << "no address printed";
  const int port = std::atoi(address.c_str() + address.rfind(':') + 1);
  httplib::Client app("127.0.0.1", port);
  app.set_read_timeout(10, 0);
  // Before the first build /metrics has families but no samples, so the checks below need has_data
  // first.
  ASSERT_TRUE(poll([&] {
    auto res = app.Get("/api/summary");
    if (!res || res->status != 200) return false;
    const Json b = Json::parse(res->body, nullptr, false);
    return b.is_object() && b["_meta"]["has_data"] == true;
  }));

  auto metrics = app.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // Written out instead of using the program's constant, so a change to that constant is noticed
  // here.
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The closing line feed makes the match exact: without it a value of 5000 would pass as well.
  EXPECT_NE(metrics->body.find("vireon_tokens{agent=\"claude-code\",model=\"claude-opus-4-20250514\","
                               "kind=\"output\"} 500\n"),
            std::string::npos)
      << metrics->body;
  // Checks the bytes the running program served, not text made inside the test.
  const auto verdict =
      vireon::refresher::testing::promtool_check(*promtool, metrics->body, box.root() / "promtool");
  EXPECT_EQ(verdict.code, 0) << verdict.output << "\n" << metrics->body;
  EXPECT_EQ(verdict.output, "");
  auto foreign = app.Get("/metrics", {{"Host", "rebind.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);

  // The report reads the same home by its own run, which gives a second count to hold the scraped
  // figures against.
  const auto report = vireon::testing::run_program(box, "vireon-report", {"daily", "--json"}, "report");
  ASSERT_EQ(report.code, 0) << report.err;
  const Json totals = Json::parse(report.out, nullptr, false)["totals"];
  // 100 + 10 + 300 + 50 = 460 for the first reply and 1000 + 500 = 1500 for the second.
  ASSERT_EQ(totals["tokens"], 1960);
  // Without a price both sides would be 0 and the cost comparison below would prove nothing.
  ASSERT_GT(totals["cost"].get<double>(), 0);

  // A private Prometheus: its own data folder, loopback only, scraping the program every second.
  const fs::path prom_dir = box.root() / "prometheus";
  fs::create_directories(prom_dir / "data");
  // Prometheus gets its port on the command line, so a free one has to be chosen before it starts.
  const int prom_port = box.spare_port();
  box.write(prom_dir / "prometheus.yml",
            "global:\n"
            "  scrape_interval: 1s\n"
            "  evaluation_interval: 1s\n"
            "scrape_configs:\n"
            "  - job_name: vireon\n"
            "    static_configs:\n"
            "      - targets: ['127.0.0.1:" +
                std::to_string(port) + "']\n");
  // Its output goes to files in the sandbox; the error file is quoted if no result arrives.
  vireon::testing::Child prom(
      *prometheus,
      {"--config.file=" + (prom_dir / "prometheus.yml").string(),
       "--storage.tsdb.path=" + (prom_dir / "data").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(prom_port), "--log.level=warn"},
      nullptr, prom_dir / "prometheus.out", prom_dir / "prometheus.err");
  ASSERT_TRUE(prom.started());
  httplib::Client pc("127.0.0.1", prom_port);
  pc.set_read_timeout(10, 0);

  std::optional<double> tokens;
  // Also ends when Prometheus has exited, so a bad start fails at once instead of after two
  // minutes.
  const bool scraped = poll([&] {
    // Reasoning is a kind of its own that the token totals do not include, so it is left out of
    // the sum.
    tokens = query(pc, "sum(vireon_tokens{kind!=\"reasoning\"})");
    return tokens.has_value() || !prom.alive();
  });
  // Both conditions are needed: scraped is true as well when the process died without giving a
  // value.
  ASSERT_TRUE(scraped && tokens) << "Prometheus gave no result: "
                                 << vireon::testing::slurp(prom_dir / "prometheus.err");
  // Token counts are whole numbers that a double holds exactly, so no tolerance is needed.
  EXPECT_EQ(*tokens, totals["tokens"].get<double>());
  // query() returns an optional, and an empty one is unequal to any number, so a missing result
  // fails too.
  EXPECT_EQ(query(pc, "sum(vireon_requests)"), totals["requests"].get<double>());
  const auto cost = query(pc, "sum(vireon_cost_usd)");
  ASSERT_TRUE(cost);
  // Costs are fractions that may be added in a different order on each side, hence the small
  // tolerance.
  EXPECT_NEAR(*cost, totals["cost"].get<double>(), 1e-9);
  EXPECT_EQ(query(pc, "vireon_scan_errors"), 0.0);
  // Prometheus writes the up series itself; 1 means that its latest scrape of the program
  // succeeded.
  EXPECT_EQ(query(pc, "up{job=\"vireon\"}"), 1.0);
  // Counts series, not values: exactly one info line may carry this pair of labels.
  EXPECT_EQ(query(pc, "count(vireon_agent_info{agent=\"claude-code\",agent_name=\"Claude Code\"})"), 1.0);

  // The scraper stops first, so the program is not being scraped while it shuts down and its exit
  // code is checked.
  prom.stop();
  EXPECT_EQ(prog.stop(), 0);
}

}  // namespace
