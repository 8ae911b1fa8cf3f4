/*
 * Builds the product's configuration from build-time macros and hands out copies of the one in
 * force. config() prefers the newest override and otherwise uses a product configuration that is
 * built once and kept. Overrides form a stack guarded by one mutex.
 */
#include "update/config.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "core/paths.hpp"
#include "update/addresses.hpp"

namespace vireon::update {
namespace {

std::mutex CONFIG_MU;
std::vector<std::unique_ptr<Config>> OVERRIDES;  // guarded by CONFIG_MU; the last one counts

std::string host_of_base(std::string_view base) {
  constexpr std::string_view scheme = "https://";
  std::string_view rest = base.substr(base.find(scheme) == 0 ? scheme.size() : 0);
  return std::string(rest.substr(0, rest.find('/')));
}

Base product_base() {
  Base b;
  b.resource_dir = core::resource_dir();
  if (core::frozen()) {
    const fs::path exe = core::exe_path();
    if (!exe.empty()) {
      b.exe = exe;
      std::error_code ec;
      const fs::path real = fs::canonical(exe, ec);
      // Resolving links gives the folder that really holds the program; when canonical fails, the
      // path as found is used.
      b.install_dir = (ec ? exe : real).parent_path();
    }
  }
  return b;
}

}  // namespace

Config product_config() {
  Config c;
#ifdef _WIN32
  c.target = Target::windows;
#else
  c.target = Target::linux;
#endif
  c.repo = VIREON_UPDATE_REPO;
  c.api_base = std::string("https://") + VIREON_UPDATE_API_HOST;
  const std::string mirror1 = VIREON_UPDATE_MIRROR1_BASE;
  const std::string mirror2 = VIREON_UPDATE_MIRROR2_BASE;
  c.allowed_hosts = {VIREON_UPDATE_WEB_HOST, VIREON_UPDATE_API_HOST, VIREON_UPDATE_ASSET_HOST,
                     host_of_base(mirror1), host_of_base(mirror2)};
  c.sources = {{"GH Proxy", mirror1}, {host_of_base(mirror2), mirror2}, {"GitHub 直连", ""}};
  c.address_allowed = globally_reachable;
  c.exe_asset = VIREON_UPDATE_EXE_ASSET;
  c.setup_prefix = VIREON_UPDATE_SETUP_PREFIX;
  c.linux_asset = VIREON_UPDATE_LINUX_ASSET;
  c.base = product_base;
  c.end_process = [] { std::_Exit(0); };
  return c;
}

Config config() {
  {
    // The copy is made while the lock is held, because the override may be destroyed right
    // afterwards.
    std::lock_guard lock(CONFIG_MU);
    if (!OVERRIDES.empty()) return *OVERRIDES.back();
  }
  static const Config PRODUCT = product_config();
  return PRODUCT;
}

namespace testing {

Override::Override(Config replacement) {
  std::lock_guard lock(CONFIG_MU);
  OVERRIDES.push_back(std::make_unique<Config>(std::move(replacement)));
}

Override::~Override() {
  std::lock_guard lock(CONFIG_MU);
  // Removes the newest entry rather than looking for its own, so overrides must end in reverse
  // order of creation.
  if (!OVERRIDES.empty()) OVERRIDES.pop_back();
}

}  // namespace testing

}  // namespace vireon::update
