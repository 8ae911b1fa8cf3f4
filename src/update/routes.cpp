/*
 * Connects the update steps to HTTP. The two POST handlers share one lock, run the work within the
 * request and return a status and a JSON reply, with exceptions turned into error replies. Staging
 * comes first and applying works on what it left; a successful apply also starts a timer thread
 * that ends the process. The GET routes take no part in that lock, so progress can be polled while
 * a download runs.
 */
#include "update/routes.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/text.hpp"
#include "server/http.hpp"
#include "update/config.hpp"
#include "update/progress.hpp"
#include "update/release.hpp"
#include "update/stage.hpp"

namespace vireon::update {
namespace {

// One staging or installation at a time: two at once would write the same staged file.
std::mutex WORK_MU;

core::Json failure(const std::string& text) {
  core::Json j = core::Json::object();
  j["ok"] = false;
  j["error"] = core::cut_chars(text, MAX_REPLY_ERROR_CHARS);
  return j;
}

void reply(httplib::Response& res, const std::pair<int, core::Json>& r) {
  server::set_json(res, r.first, core::dump_json(r.second));
}

}  // namespace

std::pair<int, core::Json> handle_update() {
  // Tries without waiting: a second request is answered at once with the busy message instead of
  // queueing behind a long download. The lock is released on every return.
  std::unique_lock lock(WORK_MU, std::try_to_lock);
  if (!lock) return {server::STATUS_SERVER_ERROR, failure(std::string(STAGING_BUSY))};
  try {
    const Config cfg = config();
    const ReleaseInfo info = fetch_latest();
    const std::optional<Asset> asset = choose_update_asset(info.assets, cfg);
    // A release without a fitting asset gives the bad request status, while exceptions give the
    // server error status. No release at all ends here too, as its asset list is empty.
    if (!asset) return {server::STATUS_BAD_REQUEST, failure(std::string(NO_ASSET))};
    const std::optional<std::string> version =
        info.has_info ? std::optional<std::string>(info.version) : std::nullopt;
    // The checksum asset is looked up by the chosen asset's name and may be nullopt.
    download_staged(*asset, find_sum_asset(info.assets, cfg, asset->name), version);
    core::Json j = core::Json::object();
    j["ok"] = true;
    j["latest"] = info.version;
    j["staged"] = true;
    return {server::STATUS_OK, j};
  } catch (const std::exception& e) {
    return {server::STATUS_SERVER_ERROR, failure(chinese_failure("下载更新失败", e.what()))};
  }
}

std::pair<int, core::Json> handle_apply() {
  std::unique_lock lock(WORK_MU, std::try_to_lock);
  if (!lock) return {server::STATUS_SERVER_ERROR, failure(std::string(STAGING_BUSY))};
  try {
    // If this throws, the handler returns before the exit thread is started, so the process keeps
    // running.
    apply_staged();
  } catch (const std::exception& e) {
    return {server::STATUS_SERVER_ERROR, failure(chinese_failure("安装更新失败", e.what()))};
  }
  // The thread below outlives this function, so it captures copies of the two values it needs and
  // no references.
  const Config cfg = config();
  // The reply goes out first; the process then ends without any clean-up.
  std::thread([end = cfg.end_process, delay = cfg.timings.exit_delay] {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    if (end) end();
  }).detach();
  core::Json j = core::Json::object();
  j["ok"] = true;
  return {server::STATUS_OK, j};
}

void register_routes(httplib::Server& srv, refresher::Refresher& refresher) {
  // The handlers keep this pointer, so the refresher must outlive the server's use of the routes.
  refresher::Refresher* r = &refresher;
  // ?check=1 is the user's own request: it checks even with the automatic check turned off.
  srv.Get("/api/version", [r](const httplib::Request& req, httplib::Response& res) {
    core::Json v = req.get_param_value("check") == "1" ? r->version_check_now() : r->version_starting_check();
    // A null or missing version is filled from the local file. If reading that fails, the
    // exception is dropped and the reply goes out without it.
    if (v.is_object() && v.value("version", core::Json()).is_null()) {
      try {
        v["version"] = local_version();
      } catch (...) {
      }
    }
    server::set_json(res, server::STATUS_OK, core::dump_json(v));
  });
  srv.Post("/api/update",
           [](const httplib::Request&, httplib::Response& res) { reply(res, handle_update()); });
  srv.Post("/api/update/apply",
           [](const httplib::Request&, httplib::Response& res) { reply(res, handle_apply()); });
  srv.Get("/api/update/progress", [](const httplib::Request&, httplib::Response& res) {
    // Without this a cache could answer the polling with an old record.
    res.set_header("Cache-Control", "no-store");
    server::set_json(res, server::STATUS_OK, core::dump_json(progress_json(update_progress())));
  });
}

}  // namespace vireon::update
