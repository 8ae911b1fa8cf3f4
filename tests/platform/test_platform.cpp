// The system facilities that the pure layers above lean on: the local-time breakdown of the log,
// the atomic replacement, the port probe, thread names and the stop signals.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <windows.h>
#undef ReplaceFile  // the system's macro would rename the fixture below
#else
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/local_time.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "tests/support/ports.hpp"

namespace vireon::platform {
namespace {

namespace fs = std::filesystem;

// Exercises the system facilities one by one and checks most results against a second source: a
// fixed table, the C runtime, the file system or a direct system call. Several cases change state
// that belongs to the whole process or thread, such as the time zone, an environment variable or
// the signal mask, and put it back or clear it before they end. The file cases share a fixture
// that gives each test an empty folder, so a count of its entries reveals a forgotten temporary
// file. Windows and POSIX take separate branches where the systems differ.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#ifndef _WIN32
// Sets TZ for the test's lifetime and restores the old value.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // The text is copied because the pointer from getenv may no longer be valid after setenv.
    if (const char* v = std::getenv("TZ")) old_ = v;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // The second tzset, after the variable is back, makes the C library drop the test's zone;
  // restoring TZ alone could leave the old rules in use.
  ~TimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore TZ a second time, perhaps in the middle of another test.
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  // Empty means that TZ was not set at all, which differs from set to an empty string: the
  // destructor then removes the variable.
  std::optional<std::string> old_;
};

#endif

TEST(LocalTime, BreaksDownInTheMachineZone) {
#ifdef _WIN32
  // The zone is the system's setting there, not a variable of the process: the breakdown must
  // agree with the C runtime's own for the same zone.
  for (const std::int64_t secs :
       {std::int64_t{0}, std::int64_t{951782400}, std::int64_t{1700000000}, std::int64_t{4102444800}}) {
    SCOPED_TRACE(secs);
    const __time64_t t = secs;
    tm want{};
    ASSERT_EQ(::_localtime64_s(&want, &t), 0);
    const LocalTime got = local_time(secs);
    // The C structure counts years from 1900 and months from 0, while LocalTime holds the calendar
    // numbers.
    EXPECT_EQ(got.year, want.tm_year + 1900);
    EXPECT_EQ(got.month, want.tm_mon + 1);
    EXPECT_EQ(got.day, want.tm_mday);
    EXPECT_EQ(got.hour, want.tm_hour);
    EXPECT_EQ(got.minute, want.tm_min);
    EXPECT_EQ(got.second, want.tm_sec);
  }
  // The table below needs a zone chosen through TZ, so it is left to the other systems.
  return;
#endif
  struct Case {
    const char* zone;
    std::int64_t secs;
    LocalTime want;
  };
  // In TZ strings the sign is the hours to add to reach UTC, so CST-8 lies east and EST5 west.
  // 1700000000 is 22:13:20 UTC on 14 November 2023, hence 06:13:20 on the 15th in CST-8. Second 0
  // falls at 19:00 on the day before in EST5. The -1 checks rounding before the epoch, and
  // 951782400 is the leap day of 2000.
  const Case cases[] = {
      {"UTC0", 0, {1970, 1, 1, 0, 0, 0}},
      {"UTC0", -1, {1969, 12, 31, 23, 59, 59}},
      {"UTC0", 951782400, {2000, 2, 29, 0, 0, 0}},
      {"CST-8", 1700000000, {2023, 11, 15, 6, 13, 20}},  // eight hours east of UTC
      {"EST5", 0, {1969, 12, 31, 19, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.secs));
#ifndef _WIN32
    // Lives for one pass of the loop, so every case starts again from the original zone.
    const TimeZone zone(c.zone);
#endif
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
    // The process id keeps test programs that run at the same time out of each other's folder.
    dir_ = temp_dir() / ("vr-platform-" + std::to_string(process_id()));
    // An earlier run that was cut short may have left a folder under the same process id.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Counts the top level only: a folder with contents is one entry.
  int entries() const {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }

  fs::path dir_;
};

TEST_F(ReplaceFile, WritesPrivateContentAndLeavesNoTemporaryFile) {
  ASSERT_EQ(replace_file(dir_, dir_ / "a.json", std::string("one\0two", 7), "st-", ".tmp"), std::nullopt);
  EXPECT_EQ(text_of(dir_ / "a.json"), std::string("one\0two", 7));
#ifndef _WIN32  // access lists there, which the mode bits do not show
  EXPECT_EQ(fs::status(dir_ / "a.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_EQ(entries(), 1);
}

TEST_F(ReplaceFile, AFailedRenameKeepsTheOldTargetAndRemovesTheTemporaryFile) {
  // A non-empty folder cannot be replaced by a file.
  fs::create_directories(dir_ / "target" / "inside");
  const auto failure = replace_file(dir_, dir_ / "target", "new", "st-", ".tmp");
  ASSERT_TRUE(failure.has_value());
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
  // system's own reason open.
  EXPECT_EQ(failure->rfind("rename failed: ", 0), 0u) << *failure;
  EXPECT_TRUE(fs::is_directory(dir_ / "target" / "inside"));
  // The one entry is the old target folder; its inner folder is not counted.
  EXPECT_EQ(entries(), 1) << "the temporary file is gone";

  // Here the earlier step fails: without the folder there is no temporary file to rename, and the
  // message says so.
  const auto missing = replace_file(dir_ / "missing", dir_ / "missing" / "a", "x", "st-", ".tmp");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->rfind("cannot create temporary file: ", 0), 0u) << *missing;
}

#ifdef _WIN32
using Socket = SOCKET;
void close_socket(Socket s) {
  ::closesocket(s);
}
#else
using Socket = int;
void close_socket(Socket s) {
  ::close(s);
}
#endif

TEST(PortProbe, AHeldPortDoesNotBindAndAFreedOneDoes) {
#ifdef _WIN32
  WSADATA wsa{};
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
#endif
  const Socket fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(fd, static_cast<Socket>(-1));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  EXPECT_FALSE(port_binds(port));
  close_socket(fd);
  EXPECT_TRUE(port_binds(port)) << "the probe itself leaves the port free";
  EXPECT_TRUE(port_binds(port));
}

// A held port refuses a second hold and the probe; once freed it holds again.
TEST(PortProbe, AHeldPortIsHeldOnce) {
  const vireon::testing::PortSlot slot;
  const int port = slot.spare(2);  // no test connects to it, so no closing connection holds it
  const SocketHandle held = hold_port(port);
  ASSERT_NE(held, NO_SOCKET);
  EXPECT_EQ(hold_port(port), NO_SOCKET);
  EXPECT_FALSE(port_binds(port));
  close_socket(static_cast<Socket>(held));
  EXPECT_TRUE(port_binds(port));
  const SocketHandle again = hold_port(port);
  EXPECT_NE(again, NO_SOCKET);
  close_socket(static_cast<Socket>(again));
}

// Test processes side by side take their ports from one grid: two slots held at once (here in one
// process, so both start at the same slot and the second must pass over the first) never overlap,
// each lies on the grid inside the block, and a slot's claim keeps its first port from others.
TEST(TestPorts, SlotsHeldAtOnceNeverShareAPort) {
  namespace t = vireon::testing;
  const t::PortSlot a;
  const t::PortSlot b;
  EXPECT_GE(std::abs(a.first() - b.first()), t::PORT_SLOT);
  for (const auto* s : {&a, &b}) {
    const int claim = s->first() - 1;
    EXPECT_EQ((claim - t::port_block_base()) % t::PORT_SLOT, 0);
    EXPECT_GE(claim, t::port_block_base());
    EXPECT_LT(s->spare(2), t::port_block_base() + t::PORT_BLOCK);
    EXPECT_EQ(hold_port(claim), NO_SOCKET) << "the claim is held";
  }
}

#ifdef _WIN32
// Address reuse on Windows lets a second socket bind a port another one holds; the probe and the
// service's listener ask for exclusive use, so such a neighbour makes them fail instead of sharing.
TEST(PortProbe, APortHeldWithAddressReuseIsNotShared) {
  WSADATA wsa{};
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  const Socket other = ::socket(AF_INET, SOCK_STREAM, 0);
  const BOOL yes = TRUE;
  ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes),
            0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  int len = sizeof addr;
  ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_FALSE(port_binds(ntohs(addr.sin_port)));
  const Socket mine = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_TRUE(allow_address_reuse(static_cast<SocketHandle>(mine)));
  EXPECT_NE(::bind(mine, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  close_socket(mine);
  close_socket(other);
}
#endif

TEST(Environment, ValuesTravelAsUtf8AndEmptyIsNotUnset) {
  const std::string name = "VR_PLATFORM_TEST_VALUE";
  // Mixes characters of two, three and four UTF-8 bytes. The emoji needs a surrogate pair in
  // UTF-16, which a conversion by single units would break.
  const std::string value = "C:\\Users\\开发者\\Ü 😀";
  ASSERT_TRUE(set_env_var(name, value));
  EXPECT_EQ(env_var(name), value);
  // An empty string must come back as a value that is present, while nullopt below removes the
  // variable.
  ASSERT_TRUE(set_env_var(name, std::string()));
  EXPECT_EQ(env_var(name), std::string());
  ASSERT_TRUE(set_env_var(name, std::nullopt));
  EXPECT_EQ(env_var(name), std::nullopt);
  EXPECT_TRUE(env_var(home_variable()).has_value()) << home_variable();
}

TEST(Loopback, NamesResolveToLoopbackOnlyOrSayWhyNot) {
  const LoopbackCheck local = check_resolves_to_loopback("127.0.0.1");
  EXPECT_EQ(local.error, "");
  EXPECT_EQ(local.non_loopback, std::nullopt);
  // Resolving worked, so error stays empty; the address that is not loopback is reported in its
  // own field.
  const LoopbackCheck outside = check_resolves_to_loopback("10.1.2.3");
  EXPECT_EQ(outside.error, "");
  EXPECT_EQ(outside.non_loopback, "10.1.2.3");
  EXPECT_NE(check_resolves_to_loopback("no such host.invalid").error, "");
}

TEST(Threads, NamesAreSetAndCutToTheSystemLimit) {
#ifdef _WIN32
  // Windows keeps the whole description.
  set_thread_name("vr-a-very-long-thread-name");
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time, since older Windows versions lack this function and a direct link to it
  // would stop the program from starting there.
  const auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get == nullptr) GTEST_SKIP() << "this Windows has no thread descriptions";
  // The system allocates this text and the caller must release it with LocalFree.
  PWSTR text = nullptr;
  ASSERT_TRUE(SUCCEEDED(get(::GetCurrentThread(), &text)));
  EXPECT_EQ(std::wstring(text), L"vr-a-very-long-thread-name");
  ::LocalFree(text);
  return;
#else
  char name[64] = {};
  set_thread_name("vr-test");
  ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
  EXPECT_STREQ(name, "vr-test");
  set_thread_name("vr-a-very-long-thread-name");
  ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
  // Linux allows 16 bytes with the terminator, so 15 characters remain: "vr-a-very-long-". Passing
  // the longer name on uncut would make the system call fail and keep "vr-test".
  EXPECT_STREQ(name, "vr-a-very-long-");
#endif
}

TEST(StopSignals, ABlockedSignalWaitsForTheTaker) {
#ifdef _WIN32
  GTEST_SKIP() << "console control events reach every process of the console; a test cannot aim one at "
                  "itself alone";
#else
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Must come before the signal is sent: unblocked, SIGTERM or SIGINT would end the test program
    // by default.
    block_stop_signals();
    // Aimed at this very thread, where the signal stays pending until wait_stop_signal takes it.
    // Taking it also matters for the unblocking below, which would otherwise deliver it.
    ASSERT_EQ(pthread_kill(pthread_self(), sig), 0);
    EXPECT_EQ(wait_stop_signal(), sig);
    unblock_stop_signals();
  }
  sigset_t now;
  // With a null new set the call changes nothing and just reads the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGTERM), 0) << "unblocked again";
#endif
}

TEST(TypeName, SourceNamesOfThrownTypes) {
  // The name from typeid is mangled with some compilers and carries a "class" or "struct" prefix
  // with others; the result must be the name as written in source, with its namespaces.
  EXPECT_EQ(type_name(typeid(std::runtime_error)), "std::runtime_error");
  EXPECT_EQ(type_name(typeid(LocalTime)), "vireon::platform::LocalTime");
}

}  // namespace
}  // namespace vireon::platform
