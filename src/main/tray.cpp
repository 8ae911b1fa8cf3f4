#include "main/tray.hpp"

#include <httplib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "main/window.hpp"
#include "platform/process.hpp"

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

std::mutex DISCARD_MU;
std::function<void()> DISCARD_STAGED;

// The tooltip the last stored build asked for, and whether the icon is up to take it.
std::mutex TOOLTIP_MU;
std::string TOOLTIP = TRAY_TOOLTIP;
bool TRAY_UP = false;

// Below a thousand the whole number, then K, M, B with two, one or no decimals by size, trailing
// zeros dropped (as the page writes token counts).
std::string compact(double v) {
  const double a = std::fabs(v);
  const char* sign = v < 0 ? "-" : "";
  if (a < 1000) return fmt::format("{}{}", sign, static_cast<long long>(std::llround(a)));
  static constexpr std::pair<double, const char*> UNITS[] = {{1e9, "B"}, {1e6, "M"}, {1e3, "K"}};
  std::size_t i = 0;
  while (i + 1 < std::size(UNITS) && a < UNITS[i].first) ++i;
  for (;;) {
    const double x = a / UNITS[i].first;
    std::string text = fmt::format("{:.{}f}", x, x >= 100 ? 0 : x >= 10 ? 1 : 2);
    if (text.find('.') != std::string::npos) {
      while (text.back() == '0') text.pop_back();
      if (text.back() == '.') text.pop_back();
    }
    if (std::stod(text) >= 1000 && i > 0) {
      --i;  // 999.96K rounds to 1000K: say 1M instead
      continue;
    }
    return fmt::format("{}{}{}", sign, text, UNITS[i].second);
  }
}

// Dollars with two decimals and thousands commas; amounts under a cent with four decimals.
std::string money(double usd) {
  if (!(std::fabs(usd) > 0)) return "$0.00";
  if (std::fabs(usd) < 0.01) return fmt::format("{}${:.4f}", usd < 0 ? "-" : "", std::fabs(usd));
  std::string whole = fmt::format("{:.2f}", std::fabs(usd));
  const std::string frac = whole.substr(whole.size() - 3);
  whole.resize(whole.size() - 3);
  for (auto at = static_cast<std::ptrdiff_t>(whole.size()) - 3; at > 0; at -= 3) {
    whole.insert(static_cast<std::size_t>(at), ",");
  }
  return fmt::format("{}${}{}", usd < 0 ? "-" : "", whole, frac);
}

// Menu actions run on the toolkit's thread; the rescan waits for the service and therefore runs
// on a short thread of its own so the window never stalls.
void show_panel() {
  try {
    if (TRAY.window != nullptr) TRAY.window->show();
  } catch (...) {
  }
}

void rescan() {
  const int port = TRAY.port;
  try {
    std::thread([port] {
      platform::set_thread_name("vr-tray");
      api_get(port, "/api/reload");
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

std::optional<int> api_get(int port, const std::string& path) {
  try {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(API_TIMEOUT_SECONDS, 0);
    client.set_read_timeout(API_TIMEOUT_SECONDS, 0);
    client.set_write_timeout(API_TIMEOUT_SECONDS, 0);
    const auto res = client.Get(path.c_str());
    if (!res) return std::nullopt;
    return res->status;
  } catch (...) {
    return std::nullopt;
  }
}

std::string usage_tooltip(const core::Json& payload, std::string_view today) {
  // Plan models are billed by subscription: their requests have no amount, yet are not unpriced.
  std::set<std::string> plan_models;
  if (const auto kpi = payload.find("kpi_all"); kpi != payload.end() && kpi->is_object()) {
    if (const auto plans = kpi->find("plan_models"); plans != kpi->end() && plans->is_array()) {
      for (const core::Json& m : *plans) {
        if (m.is_string()) plan_models.insert(m.get<std::string>());
      }
    }
  }
  double tokens = 0, cost = 0;
  std::int64_t requests = 0, unpriced = 0, plan = 0;
  const auto matrix = payload.find("matrix");
  if (matrix != payload.end() && matrix->is_array()) {
    for (const core::Json& row : *matrix) {
      if (!row.is_object() || row.value("date", std::string()) != today) continue;
      const auto number = [&](const char* key) {
        const auto v = row.find(key);
        return v != row.end() && v->is_number() ? v->get<double>() : 0.0;
      };
      tokens += number("tokens");
      cost += number("cost");
      requests += static_cast<std::int64_t>(number("requests"));
      const auto without_price = static_cast<std::int64_t>(number("unpriced"));
      if (plan_models.count(row.value("model", std::string())) != 0) {
        plan += without_price;
      } else {
        unpriced += without_price;
      }
    }
  }
  std::string text = TRAY_TOOLTIP;
  if (requests == 0) return text + "\n今日暂无用量";
  text += fmt::format("\n今日 {} Token · {}", compact(tokens), money(cost));
  if (unpriced > 0) {
    text += unpriced == requests ? "（未计价）" : "（部分未计价）";
  } else if (plan > 0) {
    text += plan == requests ? "（套餐）" : "（含套餐）";
  }
  return text;
}

void show_usage_in_tray(const core::Json& payload) {
  const std::string today = core::cst_iso(core::wall_seconds()).substr(0, 10);
  std::string text = usage_tooltip(payload, today);
  std::lock_guard lock(TOOLTIP_MU);
  TOOLTIP = text;
  if (TRAY_UP) platform::set_tray_tooltip(text);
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
      platform::start_tray(setup);
      TRAY_UP = true;
    }

    TRAY.window = &window;
    TRAY.port = port;
    core::log::info("托盘已启动");
  } catch (const std::exception& e) {
    core::log::warning("托盘初始化失败（不影响主功能）:\n{}", e.what());
  }
}

bool on_closing(Window& window) {
  try {
    window.hide();
    core::log::info("窗口隐藏到托盘");
  } catch (const std::exception& e) {
    core::log::warning("隐藏到托盘失败:\n{}", e.what());
  }
  return false;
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
