#pragma once
// The update routes: GET /api/version, POST /api/update, POST /api/update/apply and
// GET /api/update/progress, registered in this order.
#include <httplib.h>

#include "core/json.hpp"
#include "refresher/refresher.hpp"

namespace vireon::update {

inline constexpr std::size_t MAX_REPLY_ERROR_CHARS = 200;
inline constexpr std::string_view NO_ASSET = "Release 中没有可更新的安装包资产";

// POST /api/update without the HTTP around it: (status, reply).
std::pair<int, core::Json> handle_update();
// POST /api/update/apply without the HTTP around it; a success schedules the end of the process.
std::pair<int, core::Json> handle_apply();

void register_routes(httplib::Server& srv, refresher::Refresher& refresher);

}  // namespace vireon::update
