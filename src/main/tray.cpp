#include "main/tray.hpp"

#include <httplib.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/figures.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "main/window.hpp"
#include "platform/process.hpp"
#include "refresher/usage_views.hpp"

namespace vireon::shell {
namespace {

constexpr int API_TIMEOUT_SECONDS = 4;
constexpr const char* TRAY_NAME = "Vireon";
constexpr const char* TRAY_TOOLTIP = "Vireon";

// What the tray's actions work on: the window and the service's port; filled by setup_tray.
struct TrayState {
  Window* window = nullptr;
  int port = 0;
};
TrayState TRAY;

std::function<void(const std::string&)> NO_TRAY_NOTICE;

std::mutex DISCARD_MU;
std::function<void()> DISCARD_STAGED;

// The tooltip the last stored build asked for, and whether the icon is up to take it.
std::mutex TOOLTIP_MU;
std::string TOOLTIP = TRAY_TOOLTIP;
std::string STATUS = "今日暂无用量";
bool TRAY_UP = false;
// The budget level the icon shows and the icon's own image it is drawn on (under TOOLTIP_MU).
int BUDGET_LEVEL = 0;
RgbaImage BASE_IMAGE;
// Why there is no tray icon; empty while there is one (or before setup_tray ran).
std::string NO_TRAY_REASON;
bool NO_TRAY_TOLD = false;

// Menu actions run on the toolkit's thread; the rescan waits for the service and therefore runs
// on a short thread of its own so the window never stalls.
void show_panel() {
  try {
    if (TRAY.window != nullptr) TRAY.window->show();
  } catch (...) {
  }
}

// The service's answer goes on to the open page, which then follows that build at once instead
// of finding it at its next idle poll.
void rescan() {
  const int port = TRAY.port;
  Window* window = TRAY.window;
  try {
    std::thread([port, window] {
      platform::set_thread_name("vr-tray");
      const auto reply = api_get_body(port, "/api/reload");
      if (!reply || window == nullptr) return;
      try {
        window->run_script(follow_build_script(*reply));
      } catch (...) {
      }
    }).detach();
  } catch (...) {
  }
}

void check_update() {
  if (TRAY.window == nullptr) return;
  try {
    TRAY.window->show();
  } catch (...) {
  }
  try {
    TRAY.window->run_script(std::string(CHECK_UPDATE_SCRIPT));
  } catch (...) {
  }
}

void quit() {
  quit_all();
}

}  // namespace

std::vector<platform::TrayEntry> tray_entries() {
  return {
      {std::string(TRAY_SHOW), show_panel},
      {std::string(TRAY_RESCAN), rescan},
      {std::string(TRAY_CHECK_UPDATE), check_update},
      {"", nullptr},
      {std::string(TRAY_QUIT), quit},
  };
}

RgbaImage tray_image() {
  return load_icon(core::resource_dir() / "icon.ico", TRAY_ICON_SIZE);
}

namespace {

// GET on the local service with the tray's time-outs: the reply, or nullopt when there was none.
std::optional<std::pair<int, std::string>> local_get(int port, const std::string& path) {
  try {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(API_TIMEOUT_SECONDS, 0);
    client.set_read_timeout(API_TIMEOUT_SECONDS, 0);
    client.set_write_timeout(API_TIMEOUT_SECONDS, 0);
    const auto res = client.Get(path.c_str());
    if (!res) return std::nullopt;
    return std::pair{res->status, res->body};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<int> api_get(int port, const std::string& path) {
  const auto reply = local_get(port, path);
  if (!reply) return std::nullopt;
  return reply->first;
}

std::optional<std::string> api_get_body(int port, const std::string& path) {
  auto reply = local_get(port, path);
  if (!reply || reply->first != 200) return std::nullopt;
  return std::move(reply->second);
}

std::string follow_build_script(const std::string& reply) {
  // The reply goes in as a JSON value when it is one, else as null: nothing of it runs as script.
  core::Json value = core::Json::parse(reply, nullptr, false);
  if (value.is_discarded() || !value.is_object()) value = nullptr;
  return "(function(){try{if(typeof window.vireonFollowBuild==='function')window.vireonFollowBuild(" +
         core::dump_json(value) + ");}catch(e){}})();";
}

std::string usage_status(const core::Json& payload, std::string_view today,
                         const core::figures::Display& display) {
  const core::figures::Usage u = core::figures::fold(
      payload, [today](const core::Json& row) { return row.value("date", std::string()) == today; });
  if (u.requests == 0) return "今日暂无用量";
  return fmt::format("今日 {} Token · {}", core::figures::compact(u.tokens),
                     core::figures::cost_text(u, false, true, false, display));
}

std::string usage_tooltip(const core::Json& payload, std::string_view today) {
  return std::string(TRAY_TOOLTIP) + "\n" + usage_status(payload, today);
}

void show_usage_in_tray(const core::Json& payload, const core::figures::Display& display) {
  // Today in the zone whose days the payload's rows carry.
  const std::string today = refresher::payload_today(payload, core::wall_seconds());
  std::string status = usage_status(payload, today, display);
  std::lock_guard lock(TOOLTIP_MU);
  TOOLTIP = std::string(TRAY_TOOLTIP) + "\n" + status;
  STATUS = std::move(status);
  if (TRAY_UP) platform::set_tray_texts(TOOLTIP, STATUS);
}

void setup_tray(Window& window, int port) {
  try {
    const RgbaImage image = tray_image();
    platform::TraySpec setup;
    setup.name = TRAY_NAME;
    setup.image = image;
    // The tray may take its image from a file: it goes into the session's runtime folder, else into
    // a private folder of this run.
    setup.icon_dir = [] {
      const auto run = core::runtime_dir();
      return run ? *run : core::private_temp_dir();
    };
    setup.entries = tray_entries();
    setup.default_entry = 0;  // the showing entry: a middle click on the icon runs it
    {
      // Held while the icon is made, so a build that lands meanwhile is not lost to it.
      std::lock_guard lock(TOOLTIP_MU);
      setup.tooltip = TOOLTIP;
      setup.status = STATUS;
      BASE_IMAGE = image;
      platform::start_tray(setup);
      TRAY_UP = true;
      // A level that came before the icon: its image replaces the plain one.
      if (BUDGET_LEVEL > 0)
        platform::set_tray_image(budget_icon(image, BUDGET_LEVEL), "budget-" + std::to_string(BUDGET_LEVEL));
    }

    TRAY.window = &window;
    TRAY.port = port;
    core::log::info("托盘已启动");
    if (const std::string note = platform::tray_host_note(); !note.empty())
      core::log::warning("托盘：{}", note);
  } catch (const std::exception& e) {
    TRAY.window = &window;
    TRAY.port = port;
    NO_TRAY_REASON = e.what();
    core::log::warning("托盘初始化失败（不影响主功能），没有托盘图标，关闭窗口将退出程序:\n{}", e.what());
  }
}

void show_budget_level(int level) {
  std::lock_guard lock(TOOLTIP_MU);
  if (level == BUDGET_LEVEL) return;
  BUDGET_LEVEL = level;
  if (TRAY_UP) platform::set_tray_image(budget_icon(BASE_IMAGE, level), "budget-" + std::to_string(level));
}

bool tray_missing() {
  return !NO_TRAY_REASON.empty();
}

bool on_closing(Window& window) {
  if (tray_missing()) {
    // Without a tray a hidden window could never come back: closing quits, said once before.
    if (!NO_TRAY_TOLD) {
      NO_TRAY_TOLD = true;
      core::log::info("没有托盘图标：关闭窗口即退出");
      try {
        if (NO_TRAY_NOTICE) NO_TRAY_NOTICE(no_tray_text(NO_TRAY_REASON));
      } catch (...) {
      }
    }
    quit_all();
  }
  try {
    window.hide();
    core::log::info("窗口隐藏到托盘");
  } catch (const std::exception& e) {
    core::log::warning("隐藏到托盘失败:\n{}", e.what());
  }
  return false;
}

std::string no_tray_text(const std::string& reason) {
  return fmt::format(
      "没有可用的托盘图标，关闭窗口将直接退出 Vireon（后台扫描一并结束）。\n原因：{}\n"
      "下次启动时若托盘可用，关闭窗口会恢复为隐藏到托盘。",
      reason);
}

void set_no_tray_notice(std::function<void(const std::string& text)> notice) {
  NO_TRAY_NOTICE = std::move(notice);
}

void set_discard_staged(std::function<void()> discard) {
  std::lock_guard lock(DISCARD_MU);
  DISCARD_STAGED = std::move(discard);
}

void quit_all() {
  core::log::info("托盘退出：开始清理全部后台");
  try {
    std::function<void()> discard;
    {
      std::lock_guard lock(DISCARD_MU);
      discard = DISCARD_STAGED;
    }
    if (discard) discard();
  } catch (const std::exception& e) {
    core::log::warning("清理暂存更新包失败（忽略）:\n{}", e.what());
  } catch (...) {
    core::log::warning("清理暂存更新包失败（忽略）:\n{}", "unknown failure");
  }
  try {
    if (TRAY.window != nullptr) TRAY.window->destroy();
  } catch (...) {
  }
  try {
    platform::stop_tray();
  } catch (...) {
  }
  core::log::info("托盘退出：立即结束进程 exit code=0");
  std::_Exit(0);
}

}  // namespace vireon::shell
