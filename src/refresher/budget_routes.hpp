#pragma once
// GET /api/budgets: the budget state of the last stored build under the settings in force, and
// the watcher that turns every stored build into budget notices.
#include <httplib.h>

#include "refresher/refresher.hpp"

namespace vireon::refresher {

void register_budget_routes(httplib::Server& srv, Refresher& refresher);

}  // namespace vireon::refresher
