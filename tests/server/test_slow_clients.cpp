// The program serving headless while many clients hold connections open and send their requests
// one byte at a time: the page and the summary still answer promptly. The bound is generous (a
// second, where an answer takes milliseconds), so this is no timing test; before the service read
// connections itself, 64 such clients blocked every other request.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "raw_client.hpp"
#include "tests/support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using vireon::testing::RawClient;

TEST(SlowClients, PageAndSummaryKeepAnswering) {
  vireon::testing::Sandbox box("slow");
  vireon::testing::Child child(box, "vireon", {}, "run");
  const std::string address = child.first_line(60s);
  ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << child.err();
  const int port = std::stoi(address.substr(17));

  const std::string dribble =
      "GET /api/summary HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(64, 's');
  for (const std::size_t holders : {std::size_t{64}, std::size_t{200}}) {
    SCOPED_TRACE(holders);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (std::size_t i = 0; i < holders; ++i) {
      slow.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(slow.back()->connected());
    }
    // Three rounds: each slow client sends its next byte, then the page and the summary are asked for.
    for (std::size_t round = 0; round < 3; ++round) {
      for (auto& c : slow) c->send(dribble.substr(round, 1));
      for (const char* path : {"/", "/api/summary"}) {
        SCOPED_TRACE(path);
        const auto start = std::chrono::steady_clock::now();
        RawClient c(port);
        c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        c.read(10s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(c.status(), 200);
        EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      }
      std::this_thread::sleep_for(1s);
    }
  }
  child.stop();
}

}  // namespace
