// The program itself, started on a temporary home with no display: self-check, boot stamp, single
// instance, failed starts and headless serving.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = vireon::core;
using namespace std::chrono_literals;

// A hang guard, not a timing threshold: a run that takes this long is stuck.
constexpr auto STUCK = 60s;

fs::path program() {
  return vireon::testing::bin_dir() / "vireon";
}

// The port of a printed address "http://127.0.0.1:PORT/\n". It must lie in the test's range; the
// range's first port may be held by an unrelated process, so any of the twenty is accepted.
int chosen_port(const std::string& address, int base) {
  const std::string prefix = "http://127.0.0.1:";
  EXPECT_EQ(address.rfind(prefix, 0), 0u) << address;
  int port = -1;
  try {
    port = std::stoi(address.substr(prefix.size()));
  } catch (const std::exception&) {
  }
  EXPECT_GE(port, base) << address;
  EXPECT_LT(port, base + 20) << address;
  return port;
}

// A sandbox of the shell's tests: a Linux session's environment (no LOCALAPPDATA); its port range
// is the sandbox's own.
class Sandbox : public vireon::testing::Sandbox {
 public:
  Sandbox() : vireon::testing::Sandbox("proc") { linux_session(); }
  int base() const { return port_base(); }
};

// The program started in a sandbox; its first output line is the dashboard address.
class Child : public vireon::testing::Child {
 public:
  Child(const Sandbox& box, const std::vector<std::string>& args, const std::string& name)
      : vireon::testing::Child(box, "vireon", args, name) {}
  std::string address() { return first_line(STUCK); }
};

std::string read(const fs::path& p) {
  return core::read_file(p).value_or("");
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The message of the log entry that starts with `head`: everything up to the next log line.
std::string entry_after(const std::string& log, const std::string& head) {
  const auto at = log.find(head);
  if (at == std::string::npos) return {};
  const auto start = at + head.size();
  // The entry ends before the next line that starts with a date "YYYY-MM-DD ", or at the end.
  for (auto nl = log.find('\n', start); nl != std::string::npos; nl = log.find('\n', nl + 1)) {
    const bool next_entry =
        nl + 12 <= log.size() && log[nl + 5] == '-' && log[nl + 8] == '-' && log[nl + 11] == ' ';
    if (nl + 1 == log.size() || next_entry) return log.substr(start, nl - start);
  }
  return log.substr(start);
}

// Listening sockets on 127.0.0.1 that keep ports taken.
class TakenPorts {
 public:
  TakenPorts(int first, int n) {
    for (int port = first; port < first + n; ++port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // A port left in TIME_WAIT by an earlier run is taken all the same: the service binds with
      // address reuse, so only a listening socket keeps it out.
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) {
        fds_.push_back(fd);
      } else {
        ::close(fd);  // held by someone else: taken all the same
      }
    }
  }
  ~TakenPorts() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

TEST(Program, SelfCheckAndSecondLaunchBesideARunningInstance) {
  Sandbox box;
  Child first(box, {}, "first");
  ASSERT_TRUE(first.started());
  const std::string address = first.address();
  ASSERT_EQ(address, "http://127.0.0.1:" + std::to_string(chosen_port(address, box.base())) + "/");
  const fs::path stamp = box.data_dir() / "boot.stamp";
  const std::string stamp_before = read(stamp);
  ASSERT_FALSE(stamp_before.empty());
  EXPECT_NE(stamp_before.find('.'), std::string::npos);
  EXPECT_GT(std::stod(stamp_before), 1.6e9);
  std::this_thread::sleep_for(20ms);  // so that a new stamp differs

  // The running instance logs its first build; let it finish so that its lines cannot mix with
  // the self-check's.
  for (int i = 0; i < 600 && read(box.data_dir() / "app.log").find("看板数据构建完成") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }

  // Self-check: one INFO line and nothing else, even with another instance running.
  const std::string log_before = read(box.data_dir() / "app.log");
  Child check(box, {"other", "--selfcheck"}, "check");
  ASSERT_EQ(check.wait(), 0);
  const std::string added = read(box.data_dir() / "app.log").substr(log_before.size());
  EXPECT_EQ(count(added, "\n"), 1u) << added;
  EXPECT_NE(added.find(" INFO "), std::string::npos);
  EXPECT_EQ(read(stamp), stamp_before);

  // A second launch writes the stamp, hands over and exits 0.
  Child second(box, {}, "second");
  ASSERT_EQ(second.wait(), 0);
  const std::string log = read(box.data_dir() / "app.log");
  EXPECT_EQ(count(log, "INFO 检测到已有实例在运行 → 唤起其窗口后本进程退出\n"), 1u);
  EXPECT_EQ(count(log, "INFO 选定端口 "), 1u);
  EXPECT_NE(read(stamp), stamp_before);
  for (const auto& e : fs::directory_iterator(box.data_dir())) {
    EXPECT_EQ(e.path().filename().string().rfind("boot-", 0), std::string::npos) << e.path();
  }

  ASSERT_FALSE(first.wait(0ms).has_value());  // the first instance keeps serving
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST(Program, FirstStartLogsItsStepsAndStopsOnSignal) {
  Sandbox box;
  Child run(box, {}, "run");
  const std::string address = run.address();
  ASSERT_FALSE(address.empty());
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0);
  const std::string log = read(box.data_dir() / "app.log");
  const std::string port = std::to_string(chosen_port(address, box.base()));
  const std::vector<std::string> in_order = {
      " INFO === 启动 exe=" + program().string() + " frozen=False ===\n", " INFO 选定端口 " + port + "\n",
      " INFO 服务就绪=True\n", " INFO 无图形界面，以无窗口模式提供服务：http://127.0.0.1:" + port + "/\n"};
  std::size_t pos = 0;
  for (const auto& line : in_order) {
    SCOPED_TRACE(line);
    const auto at = log.find(line, pos);
    ASSERT_NE(at, std::string::npos) << log;
    pos = at;
  }
  EXPECT_NE(log.find(" INFO 服务线程启动 port=" + port + "\n"), std::string::npos);
  // Line layout: "YYYY-MM-DD HH:MM:SS,mmm LEVEL message".
  ASSERT_GT(log.size(), 24u);
  EXPECT_EQ(log[4], '-');
  EXPECT_EQ(log[10], ' ');
  EXPECT_EQ(log[19], ',');
  EXPECT_EQ(log[23], ' ');
}

TEST(Program, AZeroByteHermesDatabaseKeepsTheAddressFirstAndIsAScanError) {
  Sandbox box;
  box.write(".hermes/state.db", "");
  Child run(box, {}, "run");
  const std::string address = run.address();
  // The address is the first line, and the only output.
  const int port = chosen_port(address, box.base());
  httplib::Client c("127.0.0.1", port);
  const auto end = std::chrono::steady_clock::now() + STUCK;
  core::Json summary;
  for (;;) {
    auto r = c.Get("/api/summary");
    if (r && r->status == 200) summary = core::Json::parse(r->body, nullptr, false);
    if (summary.is_object() && summary.contains("scan_errors") && !summary.value("partial", false) &&
        !summary.value("building", false))
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "no finished build";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(summary["scan_errors"].dump(), R"([{"agent":"Hermes","error":"no such table: sessions"}])");
  // The build's log lines may follow its publication by a moment (a slow sanitizer build shows it).
  const std::string line = " WARNING 数据源扫描失败 Hermes: no such table: sessions\n";
  while (read(box.data_dir() / "app.log").find(line) == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.out(), address + "\n");
  EXPECT_NE(read(box.data_dir() / "app.log").find(line), std::string::npos);
}

unsigned mode_of(const fs::path& p) {
  std::error_code ec;
  return static_cast<unsigned>(fs::symlink_status(p, ec).permissions()) & 07777;
}

TEST(Program, ALinuxSessionKeepsItsFilesInPrivateFoldersAndCarriesTheOldOneOver) {
  Sandbox box;
  // What an older version left in ~/Vireon: moved on the first real start.
  box.write("Vireon/settings.json", R"({"refresh_minutes": 30})");
  box.write("Vireon/custom-pricing.json", "{}");
  TakenPorts taken(box.base(), 20);  // a failed start also shows the message text
  Child run(box, {}, "run");
  EXPECT_EQ(run.wait(), 1);
  const fs::path state = box.home() / ".local" / "state" / "vireon";
  EXPECT_NE(read(state / "app.log").find(" ERROR 服务启动失败：\n"), std::string::npos);
  EXPECT_NE(run.err().find("服务启动失败，请查看日志：%LOCALAPPDATA%\\Vireon\\app.log"), std::string::npos)
      << run.err();
  EXPECT_EQ(read(box.config_dir() / "settings.json"), R"({"refresh_minutes": 30})");
  EXPECT_TRUE(fs::exists(box.config_dir() / "custom-pricing.json"));
  EXPECT_FALSE(fs::exists(box.home() / "Vireon"));
  EXPECT_NE(read(state / "app.log").find(" INFO 已从旧文件夹迁移："), std::string::npos);
  for (const fs::path& d : {box.config_dir(), state, box.run() / "vireon"}) EXPECT_EQ(mode_of(d), 0700u) << d;
  for (const fs::path& f : {state / "app.log", state / "boot.stamp", box.config_dir() / "settings.json"})
    EXPECT_EQ(mode_of(f), 0600u) << f;
  EXPECT_TRUE(fs::exists(box.run() / "vireon" / "Vireon.SingleInstance.lock"));
  // Nothing of a fixed name in the temporary folder, nothing below LOCALAPPDATA's old place.
  for (const auto& e : fs::directory_iterator(box.tmp()))
    ADD_FAILURE() << "in the temporary folder: " << e.path();
  EXPECT_TRUE(fs::is_empty(box.local()));

  // A second start finds nothing more to move and says nothing about it.
  const std::string before = read(state / "app.log");
  Child again(box, {"--selfcheck"}, "again");
  EXPECT_EQ(again.wait(), 0);
  EXPECT_EQ(read(state / "app.log").substr(before.size()).find("迁移"), std::string::npos);
}

TEST(Program, APlantedLogLinkIsRefusedAndTheLinesGoToStandardError) {
  Sandbox box;
  const fs::path victim = box.write("victim.txt", "the victim's own text\n");
  const fs::path state = box.data_dir();
  fs::create_directories(state);
  fs::create_symlink(victim, state / "app.log");
  Child check(box, {"--selfcheck"}, "check");
  EXPECT_EQ(check.wait(), 0);
  EXPECT_EQ(read(victim), "the victim's own text\n");
  EXPECT_NE(check.err().find("无法写入日志文件"), std::string::npos) << check.err();
  EXPECT_NE(check.err().find(" INFO "), std::string::npos) << check.err();

  // A real start, with a link at the boot stamp too: neither is followed.
  fs::create_symlink(victim, state / "boot.stamp");
  TakenPorts taken(box.base(), 20);  // ends the start soon after the stamp
  Child run(box, {}, "run");
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(read(victim), "the victim's own text\n");
  EXPECT_TRUE(fs::is_symlink(state / "app.log"));
  EXPECT_FALSE(fs::is_symlink(state / "boot.stamp"));  // replaced by a file of its own
  EXPECT_NE(run.err().find(" INFO 选定端口 "), std::string::npos) << run.err();
}

TEST(Program, AllTwentyPortsTakenEndsWithExitCode1) {
  Sandbox box;
  TakenPorts taken(box.base(), 20);
  Child run(box, {}, "run");
  EXPECT_EQ(run.wait(), 1);
  const std::string log = read(box.data_dir() / "app.log");
  EXPECT_NE(log.find(" INFO 选定端口 " + std::to_string(box.base()) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" ERROR 服务线程异常退出:\n"), std::string::npos);
  EXPECT_NE(log.find(" INFO 服务就绪=False\n"), std::string::npos);
  EXPECT_NE(run.err().find("服务启动失败，请查看日志："), std::string::npos);
}

TEST(Program, FailedLoadingKeepsTheLast1500CharactersOfTheTrace) {
  struct Case {
    const char* name;
    std::optional<std::string> workers;
    bool remove_page_folder;
  };
  std::string long_value;
  for (int i = 0; i < 1600; ++i) long_value += "数";
  const Case cases[] = {{"long VR_WORKERS", long_value, false},
                        {"empty VR_WORKERS", std::string(""), false},
                        {"no page folder", std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.set("VR_WORKERS", c.workers);
    if (c.remove_page_folder) fs::remove_all(box.root() / "res" / "webapp");
    Child run(box, {}, "run");
    EXPECT_EQ(run.wait(), 1);
    const std::string log = read(box.data_dir() / "app.log");
    const std::string full = entry_after(log, " ERROR 服务线程异常退出:\n");
    const std::string kept = entry_after(log, " ERROR 服务启动失败：\n");
    ASSERT_FALSE(full.empty()) << log;
    EXPECT_TRUE(kept == core::last_chars(full, 1500)) << kept.substr(0, 200);
    if (c.workers && c.workers->size() > 1500) {
      EXPECT_GT(core::utf8_length(full), 1500u);
      EXPECT_EQ(core::utf8_length(kept), 1500u);
    }
  }
}

}  // namespace
