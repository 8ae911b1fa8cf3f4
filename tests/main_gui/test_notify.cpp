// Desktop notifications against a real notification service: the Debian notification daemon on
// the test's own session bus (run-under-x.sh gives each run a private bus and X server), watched
// by dbus-monitor for the Notify call.
#include "platform/notify.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/files.hpp"
#include "tests/main_gui/x_support.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fixture_home.hpp"

namespace vireon::platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool service_owned() {
  vireon::testing::FixtureHome scratch;
  const fs::path out = scratch.root() / "owner.out";
  vireon::testing::Child ask(
      "dbus-send",
      {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
       "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"},
      nullptr, out);
  return ask.wait() == 0 && read_all(out).find("boolean true") != std::string::npos;
}

TEST(Notify, BudgetNoticeReachesTheSessionsNotificationService) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through run-under-x.sh";
  vireon::testing::FixtureHome home;
  const fs::path log = home.root() / "monitor.log";
  vireon::testing::Child monitor(
      "dbus-monitor",
      {"--session", "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"}, nullptr,
      log);
  ASSERT_TRUE(vireon::testing::wait_for([&] { return fs::exists(log) && fs::file_size(log) > 0; }));

  Notification note;
  note.title = "Vireon 预算已超出";
  note.body = "今日全部工具已用 ¥120.00，超出预算 ¥100.00 的 120%";
  note.urgent = true;
  // No service on the bus yet: the notice is reported as not shown.
  ASSERT_FALSE(service_owned());
  EXPECT_FALSE(show_notification(note));

  vireon::testing::Child daemon("/usr/lib/notification-daemon/notification-daemon", {}, nullptr,
                                home.root() / "daemon.out", home.root() / "daemon.err");
  ASSERT_TRUE(vireon::testing::wait_for(service_owned)) << read_all(home.root() / "daemon.err");
  EXPECT_TRUE(show_notification(note));
  ASSERT_TRUE(vireon::testing::wait_for([&] {
    const std::string seen = read_all(log);
    return seen.find(note.body) != std::string::npos;
  })) << read_all(log);
  const std::string seen = read_all(log);
  EXPECT_NE(seen.find("string \"Vireon\""), std::string::npos);  // the application's name
  EXPECT_NE(seen.find("string \"" + note.title + "\""), std::string::npos);
  EXPECT_NE(seen.find("byte 2"), std::string::npos);  // critical urgency
#ifdef VIREON_TEST_SCREENSHOTS
  // The notification as the desktop shows it.
  fs::create_directories(VIREON_TEST_SCREENSHOTS);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the bubble draw; not a check
  vireon::testing::Child shot(
      "import", {"-window", "root", std::string(VIREON_TEST_SCREENSHOTS) + "/budget-notification.png"},
      nullptr);
  EXPECT_EQ(shot.wait(), 0);
#endif
}

}  // namespace
}  // namespace vireon::platform
