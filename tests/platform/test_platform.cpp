// The system facilities that the pure layers above lean on: the local-time breakdown of the log,
// the atomic replacement, the port probe, thread names and the stop signals.
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/files.hpp"
#include "platform/local_time.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"

namespace vireon::platform {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets TZ for the test's lifetime and restores the old value.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* v = std::getenv("TZ")) old_ = v;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(LocalTime, BreaksDownInTheMachineZone) {
  struct Case {
    const char* zone;
    std::int64_t secs;
    LocalTime want;
  };
  const Case cases[] = {
      {"UTC0", 0, {1970, 1, 1, 0, 0, 0}},
      {"UTC0", -1, {1969, 12, 31, 23, 59, 59}},
      {"UTC0", 951782400, {2000, 2, 29, 0, 0, 0}},
      {"CST-8", 1700000000, {2023, 11, 15, 6, 13, 20}},  // eight hours east of UTC
      {"EST5", 0, {1969, 12, 31, 19, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.secs));
    const TimeZone zone(c.zone);
    const LocalTime t = local_time(c.secs);
    EXPECT_EQ(t.year, c.want.year);
    EXPECT_EQ(t.month, c.want.month);
    EXPECT_EQ(t.day, c.want.day);
    EXPECT_EQ(t.hour, c.want.hour);
    EXPECT_EQ(t.minute, c.want.minute);
    EXPECT_EQ(t.second, c.want.second);
  }
}

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir() / ("vr-platform-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  int entries() const {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }

  fs::path dir_;
};

TEST_F(ReplaceFile, WritesReadableContentAndLeavesNoTemporaryFile) {
  ASSERT_EQ(replace_file(dir_, dir_ / "a.json", std::string("one\0two", 7), "st-", ".tmp"), std::nullopt);
  EXPECT_EQ(text_of(dir_ / "a.json"), std::string("one\0two", 7));
  EXPECT_EQ(fs::status(dir_ / "a.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(entries(), 1);
}

TEST_F(ReplaceFile, AFailedRenameKeepsTheOldTargetAndRemovesTheTemporaryFile) {
  // A non-empty folder cannot be replaced by a file.
  fs::create_directories(dir_ / "target" / "inside");
  const auto failure = replace_file(dir_, dir_ / "target", "new", "st-", ".tmp");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->rfind("rename failed: ", 0), 0u) << *failure;
  EXPECT_TRUE(fs::is_directory(dir_ / "target" / "inside"));
  EXPECT_EQ(entries(), 1) << "the temporary file is gone";

  const auto missing = replace_file(dir_ / "missing", dir_ / "missing" / "a", "x", "st-", ".tmp");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->rfind("cannot create temporary file: ", 0), 0u) << *missing;
}

TEST(PortProbe, AHeldPortDoesNotBindAndAFreedOneDoes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  EXPECT_FALSE(port_binds(port));
  ::close(fd);
  EXPECT_TRUE(port_binds(port)) << "the probe itself leaves the port free";
  EXPECT_TRUE(port_binds(port));
}

TEST(Loopback, NamesResolveToLoopbackOnlyOrSayWhyNot) {
  const LoopbackCheck local = check_resolves_to_loopback("127.0.0.1");
  EXPECT_EQ(local.error, "");
  EXPECT_EQ(local.non_loopback, std::nullopt);
  const LoopbackCheck outside = check_resolves_to_loopback("10.1.2.3");
  EXPECT_EQ(outside.error, "");
  EXPECT_EQ(outside.non_loopback, "10.1.2.3");
  EXPECT_NE(check_resolves_to_loopback("no such host.invalid").error, "");
}

TEST(Threads, NamesAreSetAndCutToTheSystemLimit) {
  char name[64] = {};
  set_thread_name("vr-test");
  ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
  EXPECT_STREQ(name, "vr-test");
  set_thread_name("vr-a-very-long-thread-name");
  ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
  EXPECT_STREQ(name, "vr-a-very-long-");
}

TEST(StopSignals, ABlockedSignalWaitsForTheTaker) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    block_stop_signals();
    ASSERT_EQ(pthread_kill(pthread_self(), sig), 0);
    EXPECT_EQ(wait_stop_signal(), sig);
    unblock_stop_signals();
  }
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGTERM), 0) << "unblocked again";
}

TEST(TypeName, SourceNamesOfThrownTypes) {
  EXPECT_EQ(type_name(typeid(std::runtime_error)), "std::runtime_error");
  EXPECT_EQ(type_name(typeid(LocalTime)), "vireon::platform::LocalTime");
}

}  // namespace
}  // namespace vireon::platform
