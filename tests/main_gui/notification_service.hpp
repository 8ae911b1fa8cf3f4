#pragma once
// Debian's notification daemon on the test's own session bus (run-under-x.sh gives each run one),
// with dbus-monitor writing every Notify call to a file.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/main_gui/x_support.hpp"
#include "tests/support/child_process.hpp"

namespace vireon::testing {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether the session bus has an owner of the notification service's name.
inline bool notification_service_owned(const std::filesystem::path& scratch) {
  const auto out = scratch / "owner.out";
  Child ask("dbus-send",
            {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"},
            nullptr, out);
  return ask.wait() == 0 && read_text(out).find("boolean true") != std::string::npos;
}

class NotificationWatch {
 public:
  // Starts the monitor and waits until it listens; the daemon only with start_daemon().
  explicit NotificationWatch(std::filesystem::path dir) : dir_(std::move(dir)) {
    monitor_ = std::make_unique<Child>(
        "dbus-monitor",
        std::vector<std::string>{
            "--session", "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"},
        nullptr, log_path());
    ready_ = wait_for(
        [&] { return std::filesystem::exists(log_path()) && std::filesystem::file_size(log_path()) > 0; });
  }
  bool ready() const { return ready_; }
  // True once the daemon owns the service's name.
  bool start_daemon() {
    daemon_ = std::make_unique<Child>("/usr/lib/notification-daemon/notification-daemon",
                                      std::vector<std::string>{}, nullptr, dir_ / "daemon.out",
                                      dir_ / "daemon.err");
    return wait_for([&] { return notification_service_owned(dir_); });
  }
  std::filesystem::path log_path() const { return dir_ / "monitor.log"; }
  std::string calls() const { return read_text(log_path()); }
  std::string daemon_errors() const { return read_text(dir_ / "daemon.err"); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Child> monitor_;
  std::unique_ptr<Child> daemon_;
  bool ready_ = false;
};

}  // namespace vireon::testing
