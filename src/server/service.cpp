#include "server/service.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/net.hpp"
#include "server/client_error.hpp"
#include "server/compress.hpp"
#include "server/connections.hpp"
#include "server/guard.hpp"
#include "server/http.hpp"
#include "server/httplib_internals.hpp"
#include "server/request_head.hpp"
#include "server/static_files.hpp"

namespace vireon::server {
namespace fs = std::filesystem;
namespace {

constexpr int LISTEN_BACKLOG = 256;  // the library listens with a queue of 5

void serve_index(const fs::path& static_dir, httplib::Response& res) {
  auto page = core::read_file(static_dir / "index.html");
  if (!page) throw std::runtime_error("index.html 无法读取");
  res.set_content(std::move(*page), "text/html; charset=utf-8");
  res.set_header("Cache-Control", "no-store");
}

}  // namespace

ServiceConfig load_config(const fs::path& root, const std::optional<std::string>& vr_workers) {
  ServiceConfig cfg;
  cfg.root = root;
  cfg.static_dir = root / "webapp" / "static";
  cfg.cny_rate = core::CNY_RATE;
  if (vr_workers) {
    const auto n = core::parse_whole(*vr_workers);
    if (!n) throw std::runtime_error("VR_WORKERS 不是整数: '" + *vr_workers + "'");
    // Beyond the range of int the value saturates: only "is it a whole number" decides loading.
    constexpr std::int64_t LOW = std::numeric_limits<int>::min();
    constexpr std::int64_t HIGH = std::numeric_limits<int>::max();
    cfg.scan_workers = static_cast<int>(std::clamp(*n, LOW, HIGH));
  }
  return cfg;
}

ServiceConfig load_config_from_env() {
  return load_config(core::resource_dir(), core::env("VR_WORKERS"));
}

int bind_loopback(httplib::Server& srv, int port) {
  int bound = port;
  if (port == 0) {
    bound = srv.bind_to_any_port("127.0.0.1");
    if (bound <= 0) return -1;
  } else if (!srv.bind_to_port("127.0.0.1", port)) {
    return -1;
  }
  platform::set_listen_backlog(internals::listen_socket(srv).load(), LISTEN_BACKLOG);
  return bound;
}

void load_service(httplib::Server& srv, const ServiceConfig& cfg, const Extensions& extensions, Clock clock) {
  // Connections are read by the service's own loop (caps, deadlines, every framing), and the
  // library processes only complete requests; see connections.hpp.
  const ConnectionLimits limits = cfg.limits;
  srv.new_task_queue = [&srv, limits] { return make_connection_loop(srv, limits); };
  // Address reuse only: a restart may bind over connections still closing, but a port that another
  // listener holds is refused. (Port sharing, the library's default here, would let a second
  // service bind the same port and take a share of the page's connections.)
  srv.set_socket_options([](socket_t sock) { platform::allow_address_reuse(sock); });
  srv.set_tcp_nodelay(true);
  // What the library states in its Keep-Alive header, and its own body check behind the loop's.
  srv.set_keep_alive_timeout(static_cast<time_t>(limits.idle_seconds));
  srv.set_keep_alive_max_count(limits.requests_per_connection);
  srv.set_payload_max_length(BODY_MAX_BYTES);
  srv.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    core::log::error("请求处理异常 {} {}:\n{}", req.method, req.path, what);
    set_json(res, STATUS_SERVER_ERROR, R"({"ok":false,"error":"internal error"})");
  });

  // Layers: the guard sees every request first, then a request it let pass has its Accept-Encoding
  // hidden from the library; compression runs on what the handlers produced.
  srv.set_post_routing_handler(compression_layer);
  srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const auto verdict = LocalOnlyGuard::handle(req, res);
    if (verdict == httplib::Server::HandlerResponse::Unhandled) hide_accept_encoding(req);
    return verdict;
  });

  if (core::frozen()) {
    std::error_code ec;
    const fs::path exe = core::exe_path();
    fs::path old = exe;
    old += ".old";
    if (!exe.empty()) fs::remove(old, ec);
  }

  auto limiter = std::make_shared<ClientErrorLimiter>(std::move(clock));
  srv.Post("/api/client-error", [limiter](const httplib::Request& req, httplib::Response& res) {
    handle_client_error(*limiter, req, res);
  });
  if (extensions) extensions(srv, cfg);

  const fs::path static_dir = cfg.static_dir;
  srv.Get("/",
          [static_dir](const httplib::Request&, httplib::Response& res) { serve_index(static_dir, res); });
  auto files = std::make_shared<StaticFiles>(cfg.static_dir);  // throws when the folder is missing
  srv.Get("/static/(.*)", [files](const httplib::Request& req, httplib::Response& res) {
    files->serve(req.matches[1].str(), req, res);
  });
}

}  // namespace vireon::server
