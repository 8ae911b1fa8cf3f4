// The /metrics exposition: label escaping, the figures summed from a small payload, the empty
// exposition before the first build, and the route behind the service's guard.
#include "refresher/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "refresher/api.hpp"
#include "server/service.hpp"
#include "tests/refresher/fakes.hpp"
#include "tests/refresher/gunzip.hpp"
#include "tests/refresher/prom_tools.hpp"
#include "tests/support/fixture_home.hpp"

namespace vireon::refresher {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::gunzip;

// Sample lines as series -> value text; HELP and TYPE lines per family; and other comments.
struct Parsed {
  // Keys are the series text exactly as served, labels and escapes included, and values stay text
  // so that number formatting is checked too.
  std::map<std::string, std::string> samples;
  std::map<std::string, std::string> help, type;
  // A vector keeps a family that is declared twice, which the two maps would hide, so comparing it
  // with FAMILIES catches both duplicates and a wrong order.
  std::vector<std::string> families;  // in the order of their TYPE lines
  int comments = 0;
};

// Splits an exposition line by line. A blank line would land in the last branch as a sample with
// an empty key, so a comparison of the whole sample map fails on stray blank lines as well.
Parsed parse(const std::string& text) {
  Parsed p;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      // Both prefixes are 7 characters long, so the name starts at index 7 and ends at the next
      // space. The help text after it may hold more spaces.
      const auto sp = line.find(' ', 7);
      p.help[line.substr(7, sp - 7)] = line.substr(sp + 1);
    } else if (line.rfind("# TYPE ", 0) == 0) {
      const auto sp = line.find(' ', 7);
      p.families.push_back(line.substr(7, sp - 7));
      p.type[p.families.back()] = line.substr(sp + 1);
    } else if (line.rfind('#', 0) == 0) {
      ++p.comments;
    } else {
      // The split is at the last space because label values may contain spaces, as in
      // agent_name="Claude Code". This relies on samples carrying no timestamp, which would
      // otherwise be read as the value.
      const auto sp = line.rfind(' ');
      p.samples[line.substr(0, sp)] = line.substr(sp + 1);
    }
  }
  return p;
}

// The order matters: tests compare this list with the order of the TYPE lines, both with and
// without a build.
const std::vector<std::string> FAMILIES = {"vireon_tokens",
                                           "vireon_cost_usd",
                                           "vireon_requests",
                                           "vireon_agent_info",
                                           "vireon_last_build_timestamp_seconds",
                                           "vireon_build_duration_seconds",
                                           "vireon_scan_errors",
                                           "vireon_limit_used_ratio"};

// One matrix cell. The integer arguments run input, cache write, cache read, output, reasoning.
// The tokens total leaves think out: the codex row below gives 7 + 0 + 5 + 3 = 15 although think
// is 9.
Json row(const char* date, const char* agent, const char* model, const char* session, int inp, int cw, int cr,
         int out, int think, double cost, int requests) {
  return Json{{"date", date},
              {"agent", agent},
              {"model", model},
              {"session", session},
              {"tokens", inp + cw + cr + out},
              {"cost", cost},
              {"requests", requests},
              {"inp", inp},
              {"out", out},
              {"cr", cr},
              {"cw", cw},
              {"think", think}};
}

// Two cells of one agent and model on two days, a second model, and an agent whose id and model
// need escaping.
Json small_payload() {
  // The figures are small and mostly distinct, so a sum that mixes up two kinds or two models
  // shows up in the expected samples.
  Json p = Json::object();
  p["matrix"] = Json::array({
      row("2025-01-15", "claude-code", "claude-sonnet-4", "sess-a", 100, 10, 300, 50, 0, 0.25, 2),
      row("2025-01-16", "claude-code", "claude-sonnet-4", "sess-b", 200, 0, 0, 20, 0, 0.5, 1),
      row("2025-01-16", "claude-code", "claude-opus-4", "sess-b", 1, 2, 3, 4, 0, 1e-05, 1),
      row("2025-01-16", "codex", "gpt-5", "unknown", 7, 0, 5, 3, 9, 0, 3),
      row("unknown", "we\"ird\\agent", "line\nbreak", "unknown", 1, 0, 0, 1, 0, 0, 1),
  });
  // This machine's rows name it; another machine's row from the sync folder is left out.
  for (Json& r : p["matrix"]) r["device"] = "aaaaaaaaaaaaaaaa";
  // Its figures are large on purpose: if this row were counted, codex input would read 5007
  // instead of 7 and codex requests 43 instead of 3.
  Json other = row("2025-01-16", "codex", "gpt-5", "unknown", 5000, 0, 0, 0, 0, 9, 40);
  other["device"] = "bbbbbbbbbbbbbbbb";
  p["matrix"].push_back(other);
  // The local flag ties the rows to this machine: only rows whose device is the id marked local
  // are expected in the samples.
  p["devices"] = Json::array(
      {{{"id", "aaaaaaaaaaaaaaaa"}, {"local", true}}, {{"id", "bbbbbbbbbbbbbbbb"}, {"local", false}}});
  p["agents"] = Json::array();
  p["range"] = {{"min", "2025-01-15"}, {"max", "2025-01-16"}};
  // Only the number of entries reaches the samples: two errors give vireon_scan_errors 2.
  p["scan_errors"] =
      Json::array({{{"agent", "Cursor"}, {"error", "boom"}}, {{"agent", "Zed"}, {"error", "x"}}});
  // The names and the matrix overlap only in part. An id without rows gets no vireon_agent_info
  // line, and neither does the agent with rows but no name here.
  p["agent_names"] = {{"claude-code", "Claude Code"}, {"codex", "Co\"dex"}, {"not-in-matrix", "Gone"}};
  // A current window, one whose reset has passed (left out) and one without a figure (left out).
  p["limits"] =
      Json::array({{{"agent", "codex"}, {"window", "5h"}, {"used_percent", 42.5}, {"expired", false}},
                   {{"agent", "codex"}, {"window", "weekly"}, {"used_percent", 90}, {"expired", true}},
                   {{"agent", "codex"}, {"window", "15m"}, {"used_percent", nullptr}, {"expired", false}}});
  return p;
}

TEST(MetricsText, LabelValuesAreEscaped) {
  // Each pair is the raw value and the expected text, both as C++ literals, so the wanted "a\\\\b"
  // is a, two backslashes, b. The mixed case would show a backslash being escaped a second time
  // after a quote or line feed was replaced.
  const std::pair<const char*, const char*> cases[] = {
      {"plain-id", "plain-id"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"模型 tab\there\r", "模型 tab\there\r"},  // only the three characters are escaped
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escape_label_value(in), want) << in;
}

TEST(MetricsText, SumsTheMatrixPerAgentAndModel) {
  // The last field is the build's duration in seconds. The stamp carries its own offset:
  // 14:05:09+08:00 is 06:05:09 UTC, which is 1738303509 in Unix time.
  Snapshot snap{std::make_shared<const Json>(small_payload()), "2025-01-31T14:05:09+08:00", std::nullopt,
                false, 12.5};
  const std::string text = metrics_text(snap);
  const Parsed p = parse(text);
  EXPECT_EQ(p.families, FAMILIES);
  for (const auto& f : FAMILIES) {
    EXPECT_EQ(p.type.at(f), "gauge") << f;
    EXPECT_FALSE(p.help.at(f).empty()) << f;
  }
  // The help text has to warn that the figure can fall, which is also why the type checked above
  // is gauge and not counter.
  EXPECT_NE(p.help.at("vireon_tokens").find("goes down when logs are deleted"), std::string::npos);
  EXPECT_EQ(p.comments, 0);

  // Builds the key as it stands in the text, so callers pass label values that are already
  // escaped.
  const auto tokens = [](const std::string& agent, const std::string& model, const char* kind) {
    return "vireon_tokens{agent=\"" + agent + "\",model=\"" + model + "\",kind=\"" + kind + "\"}";
  };
  // The sonnet rows of both days are merged: input 100 + 200 = 300, output 50 + 20 = 70, cost 0.25
  // + 0.5 = 0.75. Requests are summed per agent over its models, 2 + 1 + 1 = 4 for claude-code.
  // The limit goes from percent to ratio, 42.5 to 0.425.
  std::map<std::string, std::string> want = {
      {tokens("claude-code", "claude-opus-4", "input"), "1"},
      {tokens("claude-code", "claude-opus-4", "cache_write"), "2"},
      {tokens("claude-code", "claude-opus-4", "cache_read"), "3"},
      {tokens("claude-code", "claude-opus-4", "output"), "4"},
      {tokens("claude-code", "claude-opus-4", "reasoning"), "0"},
      {tokens("claude-code", "claude-sonnet-4", "input"), "300"},
      {tokens("claude-code", "claude-sonnet-4", "cache_write"), "10"},
      {tokens("claude-code", "claude-sonnet-4", "cache_read"), "300"},
      {tokens("claude-code", "claude-sonnet-4", "output"), "70"},
      {tokens("claude-code", "claude-sonnet-4", "reasoning"), "0"},
      {tokens("codex", "gpt-5", "input"), "7"},
      {tokens("codex", "gpt-5", "cache_write"), "0"},
      {tokens("codex", "gpt-5", "cache_read"), "5"},
      {tokens("codex", "gpt-5", "output"), "3"},
      {tokens("codex", "gpt-5", "reasoning"), "9"},
      {tokens("we\\\"ird\\\\agent", "line\\nbreak", "input"), "1"},
      {tokens("we\\\"ird\\\\agent", "line\\nbreak", "cache_write"), "0"},
      {tokens("we\\\"ird\\\\agent", "line\\nbreak", "cache_read"), "0"},
      {tokens("we\\\"ird\\\\agent", "line\\nbreak", "output"), "1"},
      {tokens("we\\\"ird\\\\agent", "line\\nbreak", "reasoning"), "0"},
      {"vireon_cost_usd{agent=\"claude-code\",model=\"claude-opus-4\"}", "1e-05"},
      {"vireon_cost_usd{agent=\"claude-code\",model=\"claude-sonnet-4\"}", "0.75"},
      {"vireon_cost_usd{agent=\"codex\",model=\"gpt-5\"}", "0"},
      {"vireon_cost_usd{agent=\"we\\\"ird\\\\agent\",model=\"line\\nbreak\"}", "0"},
      {"vireon_requests{agent=\"claude-code\"}", "4"},
      {"vireon_requests{agent=\"codex\"}", "3"},
      {"vireon_requests{agent=\"we\\\"ird\\\\agent\"}", "1"},
      {"vireon_agent_info{agent=\"claude-code\",agent_name=\"Claude Code\"}", "1"},
      {"vireon_agent_info{agent=\"codex\",agent_name=\"Co\\\"dex\"}", "1"},
      {"vireon_last_build_timestamp_seconds", "1738303509"},
      {"vireon_build_duration_seconds", "12.5"},
      {"vireon_scan_errors", "2"},
      {"vireon_limit_used_ratio{agent=\"codex\",window=\"5h\"}", "0.425"},
  };
  // Comparing whole maps also fails on any extra series, which is how the other machine's row, the
  // expired window and the window without a figure are shown to be left out.
  EXPECT_EQ(p.samples, want) << text;
  // The format needs a line feed after the last line, and parse() cannot notice a missing one
  // because getline accepts an unended line.
  EXPECT_EQ(text.back(), '\n');
}

TEST(MetricsText, BeforeTheFirstBuildAndFromAStoredBuild) {
  // No build: every family's HELP and TYPE, a comment saying why, no samples.
  const Parsed none = parse(metrics_text(Snapshot{}));
  EXPECT_EQ(none.families, FAMILIES);
  // The explaining comment belongs to the empty exposition alone; the test with a payload expects
  // none.
  EXPECT_EQ(none.comments, 1);
  EXPECT_TRUE(none.samples.empty());

  // Read from last-build.json at start: the build's time is known, its duration is not.
  Json p = Json::object();
  // This payload has no scan_errors, limits, devices or agent_names key, so it also shows that
  // metrics_text copes without them.
  p["matrix"] = Json::array();
  p["agents"] = Json::array();
  p["range"] = {{"min", nullptr}, {"max", nullptr}};
  const Parsed stored = parse(metrics_text(Snapshot{
      std::make_shared<const Json>(p), "2025-01-31T14:05:09+08:00", std::nullopt, false, std::nullopt}));
  // An unknown duration gives no sample at all instead of a misleading 0, while a missing
  // scan_errors list counts as 0.
  EXPECT_EQ(stored.samples,
            (std::map<std::string, std::string>{{"vireon_last_build_timestamp_seconds", "1738303509"},
                                                {"vireon_scan_errors", "0"}}));
}

TEST(MetricsText, PromtoolAcceptsTheEmptyAndTheEscapedExpositions) {
  const auto promtool = testing::find_on_path("promtool");
  if (!promtool) GTEST_SKIP() << "promtool" << testing::MISSING_TOOL;
  vireon::testing::FixtureHome home;
  const Snapshot full{std::make_shared<const Json>(small_payload()), "2025-01-31T14:05:09+08:00",
                      std::nullopt, false, 12.5};
  // The empty exposition has families without samples and the full one has every escaped
  // character, the two shapes a strict parser is likeliest to refuse.
  for (const Snapshot& snap : {Snapshot{}, full}) {
    const std::string text = metrics_text(snap);
    const testing::Verdict v = testing::promtool_check(*promtool, text, home.root() / "promtool");
    EXPECT_EQ(v.code, 0) << v.output << "\n" << text;
    EXPECT_EQ(v.output, "") << text;  // no lint complaint either
  }
}

// The service on loopback with the refresher's routes; its loop is not started, so the only build
// is the one a reload asks for, and it gives the small payload at once.
class Service {
 public:
  // The order counts: the page is written before the service is loaded, the refresher exists
  // before the routes take a reference to it, and the port is bound before the thread listens on
  // it.
  Service() {
    fs::create_directories(home_.root() / "static");
    home_.write(home_.root() / "static" / "index.html", "<html></html>");
    server::ServiceConfig cfg;
    cfg.root = home_.root();
    cfg.static_dir = home_.root() / "static";
    Refresher::Options o;
    // The state folder is the fixture home, so nothing is read from or written to the user's own.
    o.dir = [d = home_.root()] { return d; };
    refresher_ = std::make_unique<Refresher>(
        [this](const Refresher::PublishFn&) {
          ++builds_;
          return small_payload();
        },
        nullptr, o);
    server::load_service(srv_, cfg, [this](httplib::Server& s, const server::ServiceConfig&) {
      register_routes(s, *refresher_);
    });
    // The system picks a free port, so tests running side by side do not collide.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop(), hence the thread. The constructor then waits for
    // is_running(), so a test can send its first request at once.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, and only then can join() end; destroying a thread that
  // is still joinable would terminate the program.
  ~Service() {
    srv_.stop();
    thread_.join();
  }
  Refresher& refresher() { return *refresher_; }
  int builds() const { return builds_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    // Keeps a gzip body as it was sent, so the test can unpack it and compare it itself.
    c.set_decompress(false);
    return c;
  }

 private:
  vireon::testing::FixtureHome home_;
  // Declared before srv_ and so destroyed after it, because the routes held by the server refer to
  // this object.
  std::unique_ptr<Refresher> refresher_;
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  // Atomic because the build function may count on another thread while the test reads.
  std::atomic<int> builds_{0};
};

TEST(MetricsRoute, AnswersFromTheLastBuildWithoutQueueingOneAndBehindTheGuard) {
  Service svc;
  auto c = svc.client();
  auto res = c.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), METRICS_CONTENT_TYPE);
  EXPECT_TRUE(parse(res->body).samples.empty()) << res->body;
  // Byte for byte the empty exposition, so the route adds nothing of its own.
  EXPECT_EQ(res->body, metrics_text(Snapshot{}));
  EXPECT_EQ(svc.refresher().status()["queued"], false);  // a scrape asks for no build
  EXPECT_EQ(svc.builds(), 0);

  // The reload reply only says that a build has started; the wait on has_data below is needed
  // before the samples can be read.
  EXPECT_EQ(Json::parse(c.Get("/api/reload")->body)["started"], true);
  ASSERT_TRUE(eventually([&] { return svc.refresher().status()["has_data"].get<bool>(); }));
  res = c.Get("/metrics");
  ASSERT_TRUE(res);
  const std::string plain = res->body;
  const Parsed p = parse(plain);
  EXPECT_EQ(p.samples.at("vireon_requests{agent=\"codex\"}"), "3");
  // The duration is measured by the refresher here, so only its presence can be checked, not its
  // value.
  EXPECT_EQ(p.samples.count("vireon_build_duration_seconds"), 1u);
  EXPECT_EQ(plain, metrics_text(svc.refresher().last_build()));

  // The same exposition must come back under compression: unpacked, it equals the plain body
  // fetched before.
  auto gz = c.Get("/metrics", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(gz->body), plain);

  // The connection still goes to loopback; only the Host header names another site, and that alone
  // must bring the 403.
  auto foreign = c.Get("/metrics", {{"Host", "rebind.example:8420"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, R"({"ok":false,"error":"forbidden host"})");
}

// Covers the three things the cache owes its callers: the same entry for the same snapshot, a gzip
// form that matches its text, and a new entry for a new payload.
TEST(MetricsCache, PreparesOncePerPayload) {
  MetricsCache cache;
  const Snapshot a{std::make_shared<const Json>(small_payload()), "2025-01-31T14:05:09+08:00"};
  const auto first = cache.get(a);
  // This compares the handles, not their contents: a second call has to return the very same
  // prepared entry.
  EXPECT_EQ(cache.get(a), first);
  EXPECT_FALSE(first->gzip.empty());
  EXPECT_EQ(gunzip(first->gzip), first->text);
  // The payload has equal contents but is a separate object, as after a rebuild that found nothing
  // new. The later stamp changes the text, so reusing the first entry would serve an old build
  // time.
  const Snapshot b{std::make_shared<const Json>(small_payload()), "2025-01-31T14:10:00+08:00"};
  EXPECT_NE(cache.get(b), first);
  // The entry keeps the payload it was made from, which ties it to that build.
  EXPECT_EQ(cache.get(b)->source, b.payload);
}

}  // namespace
}  // namespace vireon::refresher
