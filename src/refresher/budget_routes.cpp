#include "refresher/budget_routes.hpp"

#include <memory>

#include "core/clock.hpp"
#include "refresher/budgets.hpp"
#include "server/http.hpp"

namespace vireon::refresher {

namespace {

// The calendar day in UTC+8, the zone of every date of the payload.
std::string today() {
  return core::cst_iso(core::wall_seconds()).substr(0, 10);
}

}  // namespace

void register_budget_routes(httplib::Server& srv, Refresher& refresher) {
  auto watch = std::make_shared<BudgetWatch>(refresher.state_dir());
  Refresher* r = &refresher;
  refresher.on_data([watch, r](const PayloadPtr& payload) {
    if (payload && !payload->contains("building")) watch->evaluate(payload, r->settings(), today());
  });
  // Evaluated afresh on every request: a changed budget or a new day counts at once.
  srv.Get("/api/budgets", [watch, r](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    server::set_json(res, server::STATUS_OK, dump_json(watch->evaluate(nullptr, r->settings(), today())));
  });
}

}  // namespace vireon::refresher
