#include "main/budget_alerts.hpp"

#include <atomic>

#include "core/log.hpp"
#include "main/tray.hpp"
#include "platform/notify.hpp"
#include "refresher/budgets.hpp"

namespace vireon::shell {

void install_budget_alerts() {
  refresher::set_budget_notifier([](const std::string& title, const std::string& body, int level) {
    platform::Notification note;
    note.title = title;
    note.body = body;
    note.urgent = level >= refresher::BUDGET_OVER;
    // A session without a notification service is told once in the log; the tray's colour and
    // the page still show the level.
    static std::atomic<bool> warned{false};
    if (!platform::show_notification(note) && !warned.exchange(true))
      core::log::warning("预算提醒无法显示为桌面通知（没有通知服务或托盘图标）：{}", body);
  });
  refresher::set_budget_level_listener([](int level) { show_budget_level(level); });
}

}  // namespace vireon::shell
