/*
 * Checks the helpers that carry a start from its arguments to a served page. The readiness tests
 * run real HTTP servers on loopback ports the system picks and call wait_ready against them,
 * varying the answer, the thread-ended callable, the stored errors and the start mark. The other
 * tests call their functions directly with fixed input, so they need no server.
 */
#include "main/startup.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/text.hpp"
#include "platform/platform.hpp"

namespace vireon::shell {
namespace {

// A loopback server whose root answers with a fixed status.
class RootServer {
 public:
  // The port is bound before the thread starts, so port() is valid once the constructor returns.
  // Waiting for is_running() matters for the destructor: stop() has no effect on a server that is
  // not yet running, and join() would then hang.
  explicit RootServer(int status) {
    srv_.Get("/", [status](const httplib::Request&, httplib::Response& res) { res.status = status; });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RootServer() {
    srv_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Answers whether the service thread has ended, so false means it is still running.
const auto still_running = [] { return false; };

TEST(WaitReady, AnyAnswerBelow500CountsAsReady) {
  for (int status : {200, 404, 403}) {
    SCOPED_TRACE(status);
    RootServer srv(status);
    ServeErrors none;
    EXPECT_TRUE(wait_ready(srv.port(), 10.0, still_running, none));
  }
}

TEST(WaitReady, ServerErrorsAndSilenceAreNotReady) {
  RootServer srv(503);
  ServeErrors none;
  EXPECT_FALSE(wait_ready(srv.port(), 1.0, still_running, none));
}

TEST(WaitReady, EndsAtOnceWhenTheServiceThreadEndedOrFailed) {
  RootServer srv(200);  // would answer, but the checks come first
  ServeErrors none;
  int probes = 0;
  // The callable reports an ended thread from its first call, since ++probes gives 1.
  EXPECT_FALSE(wait_ready(
      srv.port(), 10.0, [&] { return ++probes > 0; }, none));
  ServeErrors failed;
  failed.append("boom");
  // Here the thread counts as running, so only the stored error can end the wait.
  EXPECT_FALSE(wait_ready(srv.port(), 10.0, still_running, failed));
}

TEST(WaitReady, FirstTryWaitsUntilTheServiceThreadMarksItsStart) {
  std::atomic<int> probes{0};
  httplib::Server srv;
  srv.Get("/", [&](const httplib::Request&, httplib::Response&) { ++probes; });
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { srv.listen_after_bind(); });
  ServeErrors none;

  ServeStart unmarked;  // the service never said it listens: no try within the time limit
  EXPECT_FALSE(wait_ready(port, 0.3, still_running, none, &unmarked));
  // The server already listens, so zero requests shows that the wait held back, not that its tries
  // failed.
  EXPECT_EQ(probes.load(), 0);

  ServeStart start;
  // Marking from another thread lets the mark land before or during the wait; both must work.
  std::thread marker([&] { start.mark(); });
  EXPECT_TRUE(wait_ready(port, 10.0, still_running, none, &start));
  EXPECT_EQ(probes.load(), 1);
  marker.join();
  srv.stop();
  thread.join();
}

TEST(ServeErrors, KeepsTheLast1500Characters) {
  ServeErrors errors;
  EXPECT_FALSE(errors.last().has_value());
  // 2 + 2000 + 3 = 2005 characters, so the kept 1500 are 1497 of the repeated one plus END. That
  // one takes three bytes in UTF-8, so a limit counted in bytes would fail here.
  std::string trace = "开头";
  for (int i = 0; i < 2000; ++i) trace += "错";
  trace += "END";
  errors.append(trace);
  ASSERT_TRUE(errors.last().has_value());
  EXPECT_EQ(core::utf8_length(*errors.last()), 1500u);
  EXPECT_EQ(*errors.last(), core::last_chars(trace, 1500));
  errors.append("short");
  // A later append replaces the earlier text instead of extending it.
  EXPECT_EQ(*errors.last(), "short");
}

TEST(GuardLoopbackUrl, OnlyHttpOnTheLoopbackAddress) {
  EXPECT_EQ(guard_loopback_url("http://127.0.0.1:8420/"), "http://127.0.0.1:8420/");
  for (const char* bad :
       {"https://127.0.0.1:8420/", "http://localhost:8420/", "http://10.0.0.1/", "ftp://127.0.0.1/"}) {
    SCOPED_TRACE(bad);
    try {
      guard_loopback_url(bad);
      // Reached only if the guard returned without throwing.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("拒绝访问非回环地址: ") + bad);
    }
  }
}

TEST(SelfCheck, AnywhereAmongTheArguments) {
  const char* first[] = {"vireon", "--selfcheck"};
  const char* later[] = {"vireon", "x", "--selfcheck"};
  const char* none[] = {"vireon", "--selfcheckx"};
  // The first argument is the program's own name and does not count.
  const char* program_only[] = {"--selfcheck"};
  EXPECT_TRUE(is_selfcheck(2, first));
  EXPECT_TRUE(is_selfcheck(3, later));
  EXPECT_FALSE(is_selfcheck(2, none));
  EXPECT_FALSE(is_selfcheck(1, program_only));
}

TEST(FailureTrace, NamesEachNestedFailure) {
  try {
    try {
      throw std::invalid_argument("inner");
    } catch (...) {
      // Must run inside the handler, because it stores the exception being handled as the nested
      // one.
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    EXPECT_EQ(failure_trace(std::current_exception()),
              "std::runtime_error: outer\nstd::invalid_argument: inner");
  }
}

TEST(Platform, LockPlaceAndDisplayRules) {
  using platform::instance_lock_path;
  EXPECT_EQ(instance_lock_path("Vireon.SingleInstance", "/run/user/7/vireon"),
            std::filesystem::path("/run/user/7/vireon/Vireon.SingleInstance.lock"));
  // A slash in the name becomes an underscore, so the lock stays directly in the given folder.
  EXPECT_EQ(instance_lock_path("a/b", "/s"), std::filesystem::path("/s/a_b.lock"));

  using platform::display_from_env;
  EXPECT_FALSE(display_from_env(std::nullopt, std::nullopt));
  // Empty values count as unset.
  EXPECT_FALSE(display_from_env("", ""));
  EXPECT_TRUE(display_from_env(":0", std::nullopt));
  EXPECT_TRUE(display_from_env(std::nullopt, "wayland-0"));
}

}  // namespace
}  // namespace vireon::shell
