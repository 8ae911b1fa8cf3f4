// The program's resident memory over many rebuilds of a generated home stays near that after the
// first build. The figures are printed; the bound is generous, so this is no timing test.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "tests/support/child_process.hpp"

namespace {

namespace core = vireon::core;
using namespace std::chrono_literals;

constexpr int REBUILDS = 50;
constexpr int PROJECTS = 20, SESSIONS = 10, MESSAGES = 100;  // 200 files, about 40 MB

double rss_mb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      in >> kb;
      return kb / 1024;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

// Session logs of Claude Code's layout: assistant lines with usage and a large tool result each.
void make_home(const vireon::testing::Sandbox& box) {
  const std::string filler(2000, 'x');
  for (int p = 0; p < PROJECTS; ++p) {
    for (int s = 0; s < SESSIONS; ++s) {
      std::string text;
      for (int m = 0; m < MESSAGES; ++m) {
        const std::string id = std::to_string(p) + "-" + std::to_string(s) + "-" + std::to_string(m);
        text += R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" +
                filler + R"("}]},"uuid":"u)" + id +
                R"(","timestamp":"2025-03-01T15:59:58.000Z"})"
                "\n";
        text +=
            R"({"sessionId":"s)" + id + R"(","message":{"id":"msg_)" + id +
            R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5","usage":{"input_tokens":4,)"
            R"("cache_creation_input_tokens":20,"cache_read_input_tokens":100,"output_tokens":7}},)"
            R"("type":"assistant","uuid":"a)" +
            id + R"(","timestamp":"2025-03-0)" + std::to_string(1 + m % 9) +
            R"(T16:00:01.000Z"})"
            "\n";
      }
      box.write(".claude/projects/-p" + std::to_string(p) + "/s" + std::to_string(s) + ".jsonl", text);
    }
  }
}

bool idle(httplib::Client& c) {
  auto r = c.Get("/api/settings");
  if (!r || r->status != 200) return false;
  const auto s = core::Json::parse(r->body, nullptr, false);
  return s.is_object() && !s["busy"].get<bool>() && !s["queued"].get<bool>() && !s["built_at"].is_null();
}

TEST(Memory, FiftyRebuildsStayNearTheFirst) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose: the figures mean nothing here";
#endif
  vireon::testing::Sandbox box("memory");
  box.set("VIREON_TEST_RELOAD_SPACING", "0");  // each reload starts its build at once
  make_home(box);
  vireon::testing::Child child(box, "vireon", {}, "run");
  const std::string address = child.first_line(60s);
  ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << child.err();
  httplib::Client c("127.0.0.1", std::stoi(address.substr(17)));
  c.set_read_timeout(60);
  const auto end = std::chrono::steady_clock::now() + 300s;  // a hang guard
  auto wait_idle = [&] {
    while (!idle(c)) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "a build did not finish";
      std::this_thread::sleep_for(20ms);
    }
  };
  wait_idle();
  const double first = rss_mb(child.pid());
  double last = first;
  for (int n = 2; n <= REBUILDS; ++n) {
    auto r = c.Get("/api/reload");
    ASSERT_TRUE(r);
    wait_idle();
    last = rss_mb(child.pid());
    if (n % 10 == 0) std::cout << "after rebuild " << n << ": " << last << " MB resident\n";
  }
  std::cout << "after rebuild 1: " << first << " MB, after rebuild " << REBUILDS << ": " << last << " MB\n";
  // Generous: runs on a loaded machine vary by tens of megabytes. Without the allocator's bounds
  // this home ended at six times the first figure (about 700 MB).
  EXPECT_LT(last, 2.0 * first + 100.0);
  auto summary = c.Get("/api/summary");
  ASSERT_TRUE(summary);
  EXPECT_NE(summary->body.find("claude-sonnet-4-5"), std::string::npos);
  child.stop();
}

}  // namespace
