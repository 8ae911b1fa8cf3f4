// The budget levels and the state machine that decides which of them are told.
#include "refresher/budgets.hpp"

#include <gtest/gtest.h>

#include <httplib.h>

#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "refresher/api.hpp"
#include "server/service.hpp"
#include "tests/refresher/fakes.hpp"
#include "tests/support/fixture_home.hpp"

namespace vireon::refresher {
namespace {

namespace fs = std::filesystem;

// A matrix whose Codex usage of `today` costs `codex_usd`, with usage that no budget of the
// tests may count: another tool on the same day and Codex a month earlier.
core::Json payload(std::string_view today, double codex_usd) {
  core::Json m = core::Json::array();
  m.push_back({{"date", today}, {"agent", "codex"}, {"cost", codex_usd}});
  m.push_back({{"date", today}, {"agent", "claude-code"}, {"cost", 1000.0}});
  m.push_back({{"date", "2026-11-30"}, {"agent", "codex"}, {"cost", 1000.0}});
  m.push_back({{"date", "unknown"}, {"agent", "codex"}, {"cost", 1000.0}});
  return {{"matrix", m}, {"agent_names", {{"codex", "Codex"}}}};
}

TEST(Budgets, PeriodsFollowTheCalendar) {
  const auto w = period_span(BudgetPeriod::Week, "2027-01-03");  // a Sunday
  EXPECT_EQ(w.start, "2026-12-28");
  EXPECT_EQ(w.end, "2027-01-03");
  const auto m = period_span(BudgetPeriod::Month, "2028-02-10");
  EXPECT_EQ(m.start, "2028-02-01");
  EXPECT_EQ(m.end, "2028-02-29");
  EXPECT_EQ(period_span(BudgetPeriod::Day, "2027-01-04").id, "2027-01-04");
  EXPECT_TRUE(period_span(BudgetPeriod::Day, "unknown").id.empty());
  EXPECT_EQ(budget_level(79.99, 100), 0);
  EXPECT_EQ(budget_level(80, 100), BUDGET_WARN);
  EXPECT_EQ(budget_level(100, 100), BUDGET_OVER);
}

// One Codex budget driven through the steps a user lives through; the memory is carried from
// step to step, and at `restart` it goes through the file's text as after a restart.
TEST(Budgets, StateMachineTellsEachLevelOncePerPeriod) {
  struct Step {
    const char* what;
    const char* today;
    double usd;     // Codex's cost that day, US dollars
    double amount;  // the monthly budget, yuan
    const char* currency;
    int notice;  // the level told now, 0 for none
    int told;    // the level remembered afterwards
    bool restart = false;
  };
  // 7.1 yuan per dollar: 10 dollars are 71 yuan.
  const Step steps[] = {
      {"below 80 %", "2027-01-10", 10, 100, "CNY", 0, 0},
      {"crosses 80 %", "2027-01-11", 11.3, 100, "CNY", 80, 80},
      {"still above 80 %", "2027-01-12", 13, 100, "CNY", 0, 80},
      {"restart above 80 %", "2027-01-12", 13, 100, "CNY", 0, 80, true},
      {"crosses 100 %", "2027-01-13", 14.1, 100, "CNY", 100, 100},
      {"stays over", "2027-01-14", 50, 100, "CNY", 0, 100},
      {"restart over", "2027-01-14", 50, 100, "CNY", 0, 100, true},
      {"a new month starts over", "2027-02-01", 1, 100, "CNY", 0, 0},
      {"both levels at once: one notice", "2027-02-02", 20, 100, "CNY", 100, 100},
      {"a raised budget drops the levels it no longer reaches", "2027-02-02", 20, 200, "CNY", 0, 0},
      {"and warns again when reached", "2027-02-03", 23, 200, "CNY", 80, 80},
      {"a lowered budget tells the level it now reaches", "2027-02-03", 23, 150, "CNY", 100, 100},
      {"another currency is another budget", "2027-02-03", 23, 150, "USD", 0, 0},
  };
  ToldMemory memory;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.restart) memory = told_from(core::Json::parse(told_text(memory)));
    Settings settings;
    settings.currency = s.currency;
    settings.currency_rate = std::string_view(s.currency) == "CNY" ? 7.1 : 1;
    settings.budgets = {Budget{BudgetPeriod::Month, "codex", s.amount}};
    const auto rows = budget_rows(payload(s.today, s.usd), settings.budgets, settings.currency_rate, s.today);
    const auto notices = budget_step(memory, rows, settings.currency);
    ASSERT_EQ(notices.size(), s.notice ? 1U : 0U);
    if (s.notice) {
      EXPECT_EQ(notices[0].level, s.notice);
    }
    ASSERT_EQ(memory.count("month|codex"), 1U);
    EXPECT_EQ(memory["month|codex"].level, s.told);
  }
}

TEST(Budgets, SpendingCountsThePeriodAndTheTool) {
  const std::vector<Budget> budgets = {
      {BudgetPeriod::Day, "", 2000}, {BudgetPeriod::Week, "codex", 100}, {BudgetPeriod::Month, "nobody", 5}};
  const auto rows = budget_rows(payload("2027-01-06", 50), budgets, 1, "2027-01-06");
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_DOUBLE_EQ(rows[0].spent, 1050);  // both tools of the day
  EXPECT_EQ(rows[0].level, 0);
  EXPECT_DOUBLE_EQ(rows[1].spent, 50);  // only Codex, not the earlier month nor the unknown day
  EXPECT_EQ(notice_body({rows[1], 80}, Settings{}),
            "本周 Codex 已用 $50.00，为预算 $100.00 的 50%（2027-01-04 至 2027-01-10）");
  EXPECT_EQ(rows[1].start, "2027-01-04");
  EXPECT_DOUBLE_EQ(rows[2].spent, 0);
  // A budget that is no longer set is forgotten.
  ToldMemory memory = {{"day|gone", Told{"2027-01-06", 1, "USD", 100}}};
  budget_step(memory, rows, "USD");
  EXPECT_EQ(memory.count("day|gone"), 0U);
  EXPECT_EQ(memory.size(), 3U);
}

TEST(Budgets, SettingsRefuseBadLists) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"([{"period":"month","amount":100}])", true},
      {R"([{"period":"day","agent":"codex","amount":"12.5"},{"period":"day","amount":3}])", true},
      {R"([])", true},
      {R"(null)", true},
      {R"({"period":"day"})", false},
      {R"([{"period":"year","amount":1}])", false},
      {R"([{"period":"day","amount":0}])", false},
      {R"([{"period":"day","amount":-1}])", false},
      {R"([{"period":"day","amount":1e13}])", false},
      {R"([{"period":"day","amount":"ten"}])", false},
      {R"([{"period":"day","agent":7,"amount":1}])", false},
      {R"([{"period":"day","agent":"a\u0001","amount":1}])", false},
      {R"([{"period":"day","amount":1},{"period":"day","agent":"","amount":2}])", false},  // twice
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string error;
    const auto got = parse_budgets(core::Json::parse(c.json), error);
    EXPECT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(error.empty(), c.ok);
  }
  // A refused list leaves the settings' other members to apply; a good one round-trips the file.
  Settings s = apply_change(
      Settings{},
      settings_change(core::Json::parse(R"({"refresh_minutes":9,"budgets":[{"period":"x","amount":1}]})")));
  EXPECT_EQ(s.refresh_minutes, 9);
  EXPECT_TRUE(s.budgets.empty());
  s = apply_change(s,
                   settings_change(core::Json::parse(
                       R"({"currency":"CNY","budgets":[{"period":"week","agent":"codex","amount":70}]})")));
  const Settings back = apply_change(Settings{}, settings_change(core::Json::parse(settings_text(s))));
  EXPECT_EQ(back, s);
  EXPECT_EQ(back.budgets.at(0).agent, "codex");
}

// The watcher as the program runs it: notices go to the notifier, the memory file keeps a
// restarted watcher from telling them again, and the level listener hears every evaluation.
TEST(Budgets, WatcherRemembersAcrossRestarts) {
  vireon::testing::FixtureHome home;
  const fs::path dir = home.root() / "state";
  fs::create_directories(dir);
  std::vector<std::string> told;
  std::vector<int> levels;
  set_budget_notifier(
      [&](const std::string& title, const std::string& body, int) { told.push_back(title + ": " + body); });
  set_budget_level_listener([&](int level) { levels.push_back(level); });
  Settings settings;
  settings.budgets = {Budget{BudgetPeriod::Day, "", 1000}};
  const auto data = std::make_shared<const core::Json>(payload("2027-01-06", 0));  // 1000 of 1000
  {
    BudgetWatch watch([dir] { return dir; });
    EXPECT_EQ(watch.evaluate(nullptr, settings, "2027-01-06")["budgets"][0]["level"], 0);  // no data yet
    EXPECT_TRUE(told.empty());
    const core::Json state = watch.evaluate(data, settings, "2027-01-06");
    EXPECT_EQ(state["level"], 100);
    EXPECT_EQ(state["budgets"][0]["told"], 100);
  }
  ASSERT_EQ(told.size(), 1U);
  EXPECT_EQ(told[0], "Vireon 预算已超出: 今日全部工具已用 $1,000.00，为预算 $1,000.00 的 100%（2027-01-06）");
  {
    BudgetWatch watch([dir] { return dir; });
    watch.evaluate(data, settings, "2027-01-06");
  }
  EXPECT_EQ(told.size(), 1U);
  EXPECT_EQ(levels, (std::vector<int>{0, 100, 100}));
  // A memory file of another kind is passed over: the watcher starts from nothing.
  home.write(dir / BUDGET_ALERTS_FILE, R"({"fmt":1,"told":{"day|":{"period":"2027-01-06","level":"x"}}})");
  {
    BudgetWatch watch([dir] { return dir; });
    watch.evaluate(data, settings, "2027-01-06");
  }
  EXPECT_EQ(told.size(), 2U);
  set_budget_notifier(nullptr);
  set_budget_level_listener(nullptr);
}

// The route on a real service: budgets set through the settings route are evaluated against the
// stored build at once, the notice goes out once, and what was told lands in the state folder.
TEST(Budgets, RouteEvaluatesTheStoredBuildUnderTheSettingsInForce) {
  vireon::testing::FixtureHome home;
  const fs::path dir = home.root() / "state";
  fs::create_directories(home.root() / "static");
  fs::create_directories(dir);
  home.write(home.root() / "static" / "index.html", "<html></html>");
  // Notices may come from the refresher's thread (a stored build) or the request's.
  std::mutex mu;
  std::vector<int> told;
  set_budget_notifier([&](const std::string&, const std::string&, int level) {
    std::lock_guard lk(mu);
    told.push_back(level);
  });
  const auto told_now = [&] {
    std::lock_guard lk(mu);
    return told;
  };
  const std::string today = core::cst_iso(core::wall_seconds()).substr(0, 10);
  Refresher::Options o;
  o.dir = [dir] { return dir; };
  o.wait = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  Refresher refresher([&](const Refresher::PublishFn&) { return payload(today, 9); }, nullptr, o);
  server::ServiceConfig cfg;
  cfg.root = home.root();
  cfg.static_dir = home.root() / "static";
  httplib::Server srv;
  server::load_service(
      srv, cfg, [&](httplib::Server& s, const server::ServiceConfig&) { register_routes(s, refresher); });
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client c("127.0.0.1", port);

  // Before any budget: an empty list at level 0.
  EXPECT_EQ(core::Json::parse(c.Get("/api/budgets")->body)["budgets"], core::Json::array());
  refresher.start();
  ASSERT_TRUE(testing::eventually([&] { return refresher.last_build().payload != nullptr; }));
  auto bad =
      c.Post("/api/settings", R"({"budgets":[{"period":"fortnight","amount":5}]})", "application/json");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(core::Json::parse(bad->body)["error"], "预算周期须是 day、week 或 month");
  // Codex spent 9 dollars today: 90 % of a daily 10, over a weekly 8.
  ASSERT_EQ(
      c.Post(
           "/api/settings",
           R"({"budgets":[{"period":"day","agent":"codex","amount":10},{"period":"week","agent":"codex","amount":8}]})",
           "application/json")
          ->status,
      200);
  const core::Json state = core::Json::parse(c.Get("/api/budgets")->body);
  EXPECT_EQ(state["level"], 100);
  EXPECT_EQ(state["budgets"][0]["level"], 80);
  EXPECT_EQ(state["budgets"][1]["level"], 100);
  EXPECT_EQ(state["budgets"][0]["spent"], 9);
  c.Get("/api/budgets");
  EXPECT_TRUE(testing::eventually([&] { return told_now().size() >= 2; }));
  refresher.refresh(true);  // another stored build tells nothing new
  c.Get("/api/budgets");
  EXPECT_EQ(told_now(), (std::vector<int>{80, 100}));
  EXPECT_TRUE(fs::exists(dir / BUDGET_ALERTS_FILE));
  set_budget_notifier(nullptr);
  srv.stop();
  serving.join();
}

}  // namespace
}  // namespace vireon::refresher
