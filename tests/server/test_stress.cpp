// Many clients at once against the service with the dashboard's real routes, while real builds of
// a fixture home run: summaries, reloads, settings reads and writes, script-error reports, and
// pipelined and chunked requests through the connection loop. Each reply must be a sound one; the
// point of the test is the ThreadSanitizer run, which fails it on any data race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.hpp"
#include "raw_client.hpp"
#include "refresher/api.hpp"
#include "refresher/build.hpp"
#include "refresher/refresher.hpp"
#include "refresher/wiring.hpp"
#include "server/service.hpp"
#include "tests/support/fixture_home.hpp"

namespace vireon::server {
namespace {

using namespace std::chrono_literals;
namespace rf = refresher;

constexpr int ROUNDS = 40;  // per client thread

std::string claude_log(int n) {
  std::string text;
  for (int m = 0; m < 50; ++m) {
    const std::string id = std::to_string(n) + "-" + std::to_string(m);
    text += R"({"sessionId":"s)" + std::to_string(n) + R"(","message":{"id":"msg_)" + id +
            R"(","model":"claude-sonnet-4-5","usage":{"input_tokens":4,"output_tokens":7}},)"
            R"("type":"assistant","uuid":"a)" +
            id +
            R"(","timestamp":"2025-03-01T16:00:01.000Z"})"
            "\n";
  }
  return text;
}

// The status of every reply in `data`, in order.
std::vector<int> statuses(const std::string& data) {
  std::vector<int> out;
  for (std::size_t pos = data.find("HTTP/1.1 "); pos != std::string::npos;
       pos = data.find("HTTP/1.1 ", pos + 1))
    out.push_back(std::stoi(data.substr(pos + 9, 3)));
  return out;
}

TEST(Stress, ConcurrentRoutesWhileBuildsRun) {
  testing::FixtureHome home;
  for (int n = 0; n < 20; ++n)
    home.write(".claude/projects/-p/s" + std::to_string(n) + ".jsonl", claude_log(n));
  std::filesystem::create_directories(home.root() / "res" / "webapp" / "static");
  home.write(home.root() / "res" / "webapp" / "static" / "index.html", "<!doctype html>");
  const ServiceConfig cfg = load_config(home.root() / "res", std::string("2"));

  rf::BuildDeps deps = rf::collection_build_deps(cfg.scan_workers, cfg.cny_rate);
  rf::Refresher::Options options;
  options.dir = [d = home.local() / "state"] { return d; };
  std::atomic<int> builds{0};
  auto refresher = std::make_unique<rf::Refresher>(
      [deps, &builds](const rf::Refresher::PublishFn& publish) {
        const rf::PublishFn fn = publish;
        auto payload = rf::build(deps, &fn);
        ++builds;
        return payload;
      },
      nullptr, options);
  httplib::Server srv;
  load_service(srv, cfg,
               [&](httplib::Server& s, const ServiceConfig&) { rf::register_routes(s, *refresher); });
  const int port = bind_loopback(srv, 0);
  ASSERT_GT(port, 0);
  std::thread serving([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  refresher->start();

  const std::string host = "Host: 127.0.0.1\r\n";
  auto post = [&](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  const std::vector<std::string> requests = {
      "GET /api/summary HTTP/1.1\r\n" + host + "Accept-Encoding: gzip\r\n\r\n",
      "GET /api/summary HTTP/1.1\r\n" + host + "\r\n",
      "GET /api/reload HTTP/1.1\r\n" + host + "\r\n",
      "GET /api/settings HTTP/1.1\r\n" + host + "\r\n",
      post("/api/settings", R"({"refresh_minutes":7})"),
      post("/api/client-error", R"({"msg":"stress","src":"x.js","line":3})"),
      "POST /api/settings HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n8\r\n{\"refres\r\n" +
          "10\r\nh_minutes\":9}   \r\n0\r\n\r\n",
  };
  // The library's own threads, which serve where the service cannot park them (no local sockets, as
  // under wine), take a request that came behind another in the same read only after their idle
  // wait: there each connection carries one request.
  const platform::SocketHandle probe = platform::open_unreachable_listener();
  const bool pipelined = probe != platform::NO_SOCKET;
  platform::close_socket(probe);
  std::atomic<int> bad{0};
  std::atomic<int> answered{0};
  std::atomic<int> sent{0};
  const auto give_up = std::chrono::steady_clock::now() + 120s;  // a hang guard
  std::vector<std::thread> clients;
  for (std::size_t t = 0; t < requests.size(); ++t) {
    clients.emplace_back([&, t] {
      // At least ROUNDS rounds, and on until two builds have ended while the requests ran.
      for (int round = 0; round < ROUNDS || (builds.load() < 2 && std::chrono::steady_clock::now() < give_up);
           ++round) {
        const int per_connection = pipelined ? 3 : 1;
        sent += per_connection;
        // Two of the same request pipelined on one connection, then one more closing it.
        const std::string& r = requests[(t + static_cast<std::size_t>(round)) % requests.size()];
        testing::RawClient c(port);
        std::string last = r;
        last.insert(last.find("\r\n") + 2, "Connection: close\r\n");
        c.send(pipelined ? r + r + last : last);
        c.read(60s);
        const auto got = statuses(c.received());
        if (got.size() != static_cast<std::size_t>(per_connection)) ++bad;
        for (const int s : got) {
          if (s != 200 && s != 429) ++bad;  // 429: the script-error channel's rate limit
          ++answered;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(answered.load(), sent.load());
  EXPECT_GE(builds.load(), 2);  // the reloads started builds while the other requests ran

  srv.stop();
  serving.join();
  refresher.reset();
}

}  // namespace
}  // namespace vireon::server
