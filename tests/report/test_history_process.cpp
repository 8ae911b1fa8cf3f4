// The history through the programs: over a sequence of builds (a log deleted, restored, changed)
// the report's totals keep what the logs once held without counting anything twice; the dashboard
// marks usage kept from a deleted log, and "清除历史" (its route) and the keep-history setting take
// it away again.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using vireon::core::Json;
using vireon::testing::run_program;
using namespace std::chrono_literals;

std::string message(const char* id, const char* session, int input, int output) {
  return std::string(R"({"type":"assistant","timestamp":"2025-01-15T10:00:00Z","sessionId":")") + session +
         R"(","message":{"id":")" + id + R"(","model":"claude-sonnet-4-20250514","usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"output_tokens":)" + std::to_string(output) + "}}}\n";
}

const std::string KEPT = message("m1", "sess-keep", 100, 10) + message("m2", "sess-keep", 200, 20);
const std::string GOES = message("m3", "sess-goes", 1000, 100);

class Sandbox : public vireon::testing::Sandbox {
 public:
  Sandbox() : vireon::testing::Sandbox("history") {
    write(".claude/projects/demo/keep.jsonl", KEPT);
    write(".claude/projects/demo/goes.jsonl", GOES);
    set("VR_WORKERS", std::nullopt);
  }
  fs::path goes() const { return home() / ".claude/projects/demo/goes.jsonl"; }
};

std::int64_t report_tokens(const Sandbox& box) {
  const auto f = run_program(box, "vireon-report", {"daily", "--json"}, "report");
  EXPECT_EQ(f.code, 0) << f.err;
  const Json j = Json::parse(f.out, nullptr, false);
  return j.is_object() ? j["totals"].value("tokens", std::int64_t{-1}) : -1;
}

// The summary of the first build after `after` (a built_at text; "" for any build).
Json summary_after(httplib::Client& c, const std::string& after) {
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < give_up) {
    auto res = c.Get("/api/summary");
    if (res && res->status == 200) {
      Json body = Json::parse(res->body, nullptr, false);
      if (body.is_object() && body["_meta"]["has_data"] == true && body.value("building", false) == false &&
          body["_meta"].value("built_at", std::string()) != after)
        return body;
    }
    std::this_thread::sleep_for(50ms);
  }
  return Json();
}

TEST(HistoryProcess, OutlivesTheLogsAndClears) {
#ifdef _WIN32
  GTEST_SKIP() << "the desktop program is not built for Windows yet";
#endif
  Sandbox box;
  EXPECT_EQ(report_tokens(box), 1430);
  ASSERT_TRUE(fs::exists(box.data_dir() / "history.sqlite"));

  // Deleted: still counted. Restored: counted once. Changed: the new numbers replace the old.
  fs::remove(box.goes());
  EXPECT_EQ(report_tokens(box), 1430);
  box.write(".claude/projects/demo/goes.jsonl", GOES);
  EXPECT_EQ(report_tokens(box), 1430);
  box.write(".claude/projects/demo/goes.jsonl", message("m3", "sess-goes", 3000, 100));
  EXPECT_EQ(report_tokens(box), 3430);
  fs::remove(box.goes());
  EXPECT_EQ(report_tokens(box), 3430);

  // The dashboard marks what the history kept.
  vireon::testing::Child prog(box, "vireon", {}, "vireon");
  const std::string address = prog.first_line();
  ASSERT_FALSE(address.empty());
  httplib::Client c("127.0.0.1", std::atoi(address.c_str() + address.rfind(':') + 1));
  c.set_read_timeout(10, 0);
  Json summary = summary_after(c, "");
  ASSERT_TRUE(summary.is_object());
  EXPECT_EQ(summary["kpi_all"]["tokens"], 3430);
  ASSERT_EQ(summary["history"]["retained"].size(), 1u) << summary["history"].dump();
  EXPECT_EQ(summary["history"]["retained"][0]["agent"], "claude-code");
  EXPECT_EQ(summary["history"]["retained"][0]["tokens"], 3100);
  EXPECT_EQ(summary["history"]["mark"], "已保留（源文件已删除）");

  // "清除历史" is guarded like every other route: another site's page cannot clear it.
  auto refused = c.Post("/api/history/clear", httplib::Headers{{"Origin", "http://example.com"}}, "{}",
                        "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_TRUE(fs::exists(box.data_dir() / "history.sqlite"));

  const std::string built = summary["_meta"].value("built_at", std::string());
  auto cleared = c.Post("/api/history/clear", "{}", "application/json");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 200);
  EXPECT_EQ(Json::parse(cleared->body, nullptr, false), Json({{"ok", true}}));
  summary = summary_after(c, built);
  ASSERT_TRUE(summary.is_object());
  EXPECT_EQ(summary["kpi_all"]["tokens"], 330);
  EXPECT_TRUE(summary["history"]["retained"].empty());

  // Off: the history is neither read nor written.
  box.write(".claude/projects/demo/goes.jsonl", GOES);
  auto off = c.Post("/api/settings", R"({"keep_history":false})", "application/json");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 200);
  EXPECT_EQ(Json::parse(off->body)["settings"]["keep_history"], false);
  summary = summary_after(c, summary["_meta"].value("built_at", std::string()));
  ASSERT_TRUE(summary.is_object());
  EXPECT_EQ(summary["history"], Json({{"enabled", false}}));
  fs::remove(box.goes());
  prog.stop();
  EXPECT_EQ(report_tokens(box), 330);  // the report follows the setting too
}

}  // namespace
