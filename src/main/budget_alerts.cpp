#include "main/budget_alerts.hpp"

#include <atomic>
#include <exception>
#include <thread>

#include "core/log.hpp"
#include "main/tray.hpp"
#include "platform/notify.hpp"
#include "platform/process.hpp"
#include "refresher/budgets.hpp"

namespace vireon::shell {

void install_budget_alerts() {
  refresher::set_budget_notifier([](const std::string& title, const std::string& body, int level) {
    platform::Notification note;
    note.title = title;
    note.body = body;
    note.urgent = level >= refresher::BUDGET_OVER;
    // Sent on a thread of its own: a notification service that is slow to answer holds up
    // neither the build nor a request. A session without one is told once in the log; the tray's
    // colour and the page still show the level.
    try {
      std::thread([note] {
        platform::set_thread_name("vr-notify");
        static std::atomic<bool> warned{false};
        if (!platform::show_notification(note) && !warned.exchange(true))
          core::log::warning("预算提醒无法显示为桌面通知（没有通知服务或托盘图标）：{}", note.body);
      }).detach();
    } catch (const std::exception& e) {
      core::log::warning("预算提醒未能发送: {}", e.what());
    }
  });
  refresher::set_budget_level_listener([](int level) { show_budget_level(level); });
}

}  // namespace vireon::shell
