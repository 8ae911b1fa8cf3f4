#pragma once
// Routes and background work that other modules add to the service while it loads.
#include <httplib.h>

#include "server/service.hpp"

namespace vireon::shell {

// Creates the refresher, registers its API routes in route-table order and starts its thread.
void install_service_extensions(httplib::Server& srv, const server::ServiceConfig& cfg);

}  // namespace vireon::shell
