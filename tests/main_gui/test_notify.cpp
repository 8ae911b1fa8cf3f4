// Desktop notifications against a real notification service: the Debian notification daemon on
// the test's own session bus, watched by dbus-monitor for the Notify call.
#include "platform/notify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/main_gui/notification_service.hpp"
#include "tests/support/fixture_home.hpp"

namespace vireon::platform {
namespace {

namespace fs = std::filesystem;

TEST(Notify, BudgetNoticeReachesTheSessionsNotificationService) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through run-under-x.sh";
  vireon::testing::FixtureHome home;
  vireon::testing::NotificationWatch watch(home.root());
  ASSERT_TRUE(watch.ready());

  Notification note;
  note.title = "Vireon 预算已超出";
  note.body = "今日全部工具已用 ¥120.00，超出预算 ¥100.00 的 120%";
  note.urgent = true;
  // No service on the bus yet: the notice is reported as not shown.
  ASSERT_FALSE(vireon::testing::notification_service_owned(home.root()));
  EXPECT_FALSE(show_notification(note));

  ASSERT_TRUE(watch.start_daemon()) << watch.daemon_errors();
  EXPECT_TRUE(show_notification(note));
  ASSERT_TRUE(vireon::testing::wait_for([&] { return watch.calls().find(note.body) != std::string::npos; }))
      << watch.calls();
  const std::string seen = watch.calls();
  EXPECT_NE(seen.find("string \"Vireon\""), std::string::npos);  // the application's name
  EXPECT_NE(seen.find("string \"" + note.title + "\""), std::string::npos);
  EXPECT_NE(seen.find("byte 2"), std::string::npos);  // critical urgency
}

}  // namespace
}  // namespace vireon::platform
