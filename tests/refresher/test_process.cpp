// The program started headless on a fixture home: the summary fills from a real collection run,
// last-build.json is written, and a restarted program answers from that snapshot at once.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

#include "core/files.hpp"
#include "tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = vireon::core;
using vireon::core::Json;
using namespace std::chrono_literals;

// A hang guard, not a timing threshold: a program that takes this long is stuck.
constexpr auto STUCK = 120s;

// Two assistant replies and one user line. The replies hold 100 + 10 + 300 + 50 = 460 and 200 + 20
// = 220 tokens, 680 together; the user line has no usage and must not count as a request. The
// first model name is in mixed case to show that names are put in lower case.
constexpr const char* CLAUDE_LINES =
    R"({"type":"assistant","timestamp":"2025-01-15T10:00:00Z","sessionId":"sess-aaaaaaaaaaaa-1",)"
    R"("message":{"id":"m1","model":"Claude-Sonnet-4-20250514","usage":{"input_tokens":100,)"
    R"("cache_creation_input_tokens":10,"cache_read_input_tokens":300,"output_tokens":50}}})"
    "\n"
    R"({"type":"user","timestamp":"2025-01-15T10:00:01Z","sessionId":"sess-aaaaaaaaaaaa-1"})"
    "\n"
    R"({"type":"assistant","timestamp":"2025-01-16T02:00:00Z","sessionId":"sess-aaaaaaaaaaaa-1",)"
    R"("message":{"id":"m2","model":"claude-sonnet-4-20250514","usage":{"input_tokens":200,"output_tokens":20}}})"
    "\n";

// A sandbox with one Claude Code session.
class Sandbox : public vireon::testing::Sandbox {
 public:
  Sandbox() : vireon::testing::Sandbox("refresh") {
    write(".claude/projects/demo/session.jsonl", CLAUDE_LINES);
    set("VR_WORKERS", std::nullopt);
  }
};

// The program running headless; stopped with SIGTERM when the object goes away.
class Program : public vireon::testing::Child {
 public:
  explicit Program(const Sandbox& box) : vireon::testing::Child(box, "vireon", {}, "vireon") {}
  // Runs on an early return from a failed ASSERT too, so no program is left behind. The test also
  // calls stop() itself to check the exit code.
  ~Program() { stop(); }
  // The first line the program prints: the dashboard address.
  std::string address() { return first_line(STUCK); }
};

struct Endpoint {
  std::string host;
  int port = 0;
};

// Takes the last colon, since the one in "http:" comes first. atoi stops at the closing slash, so
// "8420/" gives 8420.
Endpoint parse_address(const std::string& address) {
  // "http://127.0.0.1:8420/"
  const auto colon = address.rfind(':');
  Endpoint e;
  e.host = "127.0.0.1";
  e.port = std::atoi(address.c_str() + colon + 1);
  return e;
}

// Returns null when the request fails or the status is not 200, and a discarded value when the
// body is no JSON. Neither is an object, so callers need just one is_object() check.
Json get_json(const Endpoint& e, const char* path) {
  httplib::Client c(e.host, e.port);
  c.set_read_timeout(10, 0);
  auto res = c.Get(path);
  if (!res || res->status != 200) return Json();
  return Json::parse(res->body, nullptr, false);
}

// Asks until pred holds or STUCK has passed. On a timeout it returns the last body, whatever it
// was, so callers have to check the condition again.
template <typename Pred>
Json poll_summary(const Endpoint& e, Pred pred) {
  const auto give_up = std::chrono::steady_clock::now() + STUCK;
  Json body;
  while (std::chrono::steady_clock::now() < give_up) {
    body = get_json(e, "/api/summary");
    // The object check comes first because pred indexes into the body, which is not valid on a
    // null or discarded value.
    if (body.is_object() && pred(body)) return body;
    std::this_thread::sleep_for(50ms);
  }
  return body;
}

TEST(RefresherProcess, SummaryFillsAndASnapshotIsServedAfterRestart) {
#ifdef _WIN32
  GTEST_SKIP() << "the desktop program is not built for Windows yet";
#endif
  Sandbox box;
  // Outlives the first program, because the restarted one must report the same stamp.
  std::string first_stamp;
  {
    // The inner block ends the first program before its state file is edited and a second one
    // starts on the same home.
    Program prog(box);
    const std::string address = prog.address();
    ASSERT_FALSE(address.empty()) << "no address printed";
    const Endpoint e = parse_address(address);

    const Json body = poll_summary(e, [](const Json& b) { return b["_meta"]["has_data"] == true; });
    ASSERT_EQ(body["_meta"]["has_data"], true) << body.dump();
    const Json& kpi = body["kpi_all"];
    EXPECT_EQ(kpi["tokens"], 680);
    EXPECT_EQ(kpi["requests"], 2);
    // Cache reads over everything sent in: 300 / (300 input + 10 cache write + 300 cache read).
    // Output is not part of it.
    EXPECT_DOUBLE_EQ(kpi["cache_rate"].get<double>(), 300.0 / 610.0);
    ASSERT_EQ(body["agents"].size(), 1u);
    EXPECT_EQ(body["agents"][0]["name"], "claude-code");
    EXPECT_EQ(body["range"], Json::parse(R"({"min":"2025-01-15","max":"2025-01-16"})"));
    // One row for each day, as both replies share agent, model and session.
    EXPECT_EQ(body["matrix"].size(), 2u);
    // The session id is cut to its first 12 characters.
    EXPECT_EQ(body["matrix"][0]["session"], "sess-aaaaaaa");
    EXPECT_EQ(body["matrix"][0]["model"], "claude-sonnet-4-20250514");
    EXPECT_TRUE(body.contains("cache_stats"));
    first_stamp = body["_meta"]["updated"].get<std::string>();

    // The summary can show data before the file is on disk, so the file gets a wait of its own.
    const auto give_up = std::chrono::steady_clock::now() + STUCK;
    while (!fs::exists(box.data_dir() / "last-build.json") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fs::exists(box.data_dir() / "last-build.json"));
    EXPECT_EQ(prog.stop(), 0);
  }

  // Mark the stored numbers so the restart shows whether it answers from the snapshot.
  Json snap = Json::parse(core::read_file(box.data_dir() / "last-build.json").value_or(""), nullptr, false);
  // Also fails when the file could not be read, since the fallback text does not parse to an
  // object.
  ASSERT_TRUE(snap.is_object());
  EXPECT_EQ(snap["fmt"], 1);
  EXPECT_EQ(snap["built_at"], first_stamp);
  // No collection run over the fixture can give 12345, so this number can only come from the file.
  snap["data"]["kpi_all"]["tokens"] = 12345;
  // The result is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(core::write_atomic(box.data_dir() / "last-build.json", snap.dump(), "t-", ".tmp"));

  Program prog(box);
  const std::string address = prog.address();
  ASSERT_FALSE(address.empty());
  const Endpoint e = parse_address(address);
  // Asked once and without polling: the very first answer must already hold the stored numbers.
  const Json first = get_json(e, "/api/summary");
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["kpi_all"]["tokens"], 12345);  // the snapshot, before any rebuild ended
  EXPECT_EQ(first["_meta"]["has_data"], true);
  EXPECT_EQ(first["_meta"]["updated"], first_stamp);

  const Json reload = get_json(e, "/api/reload");
  EXPECT_EQ(reload["ok"], true);
  // The reload answers without waiting for its build, so it still names the old stamp.
  EXPECT_EQ(reload["built_at"], first_stamp);
  // The count returning to 680 shows that a real run has replaced the marked snapshot.
  const Json rebuilt = poll_summary(e, [](const Json& b) { return b["kpi_all"]["tokens"] == 680; });
  EXPECT_EQ(rebuilt["kpi_all"]["tokens"], 680);
  EXPECT_EQ(prog.stop(), 0);
}

}  // namespace
