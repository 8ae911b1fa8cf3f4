#include "main/extensions.hpp"

#include <memory>

#include "collect/registry/tool_list.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "main/budget_alerts.hpp"
#include "main/tray.hpp"
#include "refresher/api.hpp"
#include "refresher/build.hpp"
#include "refresher/refresher.hpp"
#include "refresher/wiring.hpp"
#include "server/http.hpp"
#include "update/release.hpp"
#include "update/routes.hpp"
#include "update/stage.hpp"

namespace vireon::shell {

void install_service_extensions(httplib::Server& srv, const server::ServiceConfig& cfg) {
  namespace rf = refresher;
  // An earlier update's old version (the program folder on Linux) goes at the next start.
  if (core::frozen()) update::remove_leftover_old();
  // One refresher per process; it lives until the process ends (nothing joins its threads).
  static rf::Refresher* const REFRESHER = [&] {
    rf::BuildDeps deps = rf::collection_build_deps(cfg.scan_workers, cfg.cny_rate);
    // Builds run only after the refresher is made and started, so `self` is set by then.
    auto self = std::make_shared<rf::Refresher*>(nullptr);
    deps.display_zone = [self] {
      return *self != nullptr ? (*self)->settings().display_zone : std::string();
    };
    auto build = [deps = std::move(deps)](const rf::Refresher::PublishFn& publish) {
      const rf::PublishFn fn = publish;
      return rf::build(deps, &fn);
    };
    rf::Refresher::Options options;
    // The test hook VIREON_TEST_RELOAD_SPACING (whole seconds) lets a test rebuild back to back.
    if (const auto spacing = core::test_hook("VIREON_TEST_RELOAD_SPACING")) {
      if (const auto v = core::parse_whole(*spacing); v && *v >= 0)
        options.reload_spacing = static_cast<double>(*v);
    }
    auto* made = new rf::Refresher(
        std::move(build), [] { return update::version_probe(); }, std::move(options));
    *self = made;
    return made;
  }();
  install_budget_alerts();
  rf::register_routes(srv, *REFRESHER);
  // Every tool the collection knows, with where its data is looked for here: the page's list of
  // supported tools.
  srv.Get("/api/tools", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    server::set_json(res, server::STATUS_OK, core::dump_json(collect::registry::tool_list()));
  });
  // Every stored build (and the last one from disk at start) puts today's figures in the tray.
  REFRESHER->on_data([](const rf::PayloadPtr& payload) {
    if (!payload) return;
    const rf::Settings settings = REFRESHER->settings();
    show_usage_in_tray(*payload, {settings.currency, settings.currency_rate});
  });
  rf::start_loading_scan_cache();
  update::register_routes(srv, *REFRESHER);
  // Quitting from the tray removes a staged update that was never installed.
  set_discard_staged([] { update::discard_staged(); });
  REFRESHER->start();
}

}  // namespace vireon::shell
