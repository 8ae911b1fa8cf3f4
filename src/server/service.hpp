#pragma once
// The dashboard service: a loopback HTTP application with an access guard (outermost layer), our own
// gzip layer, the page and its assets, and the page's script-error channel. Other modules add their
// routes through the extensions hook while the service loads.
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/money.hpp"
#include "server/connections.hpp"
#include "server/http.hpp"

namespace vireon::server {

inline constexpr std::string_view SERVICE_TITLE = "Vireon";
inline constexpr int DEFAULT_SCAN_WORKERS = 8;

// Values read once while the service loads.
struct ServiceConfig {
  std::filesystem::path root;        // resource folder of the program
  std::filesystem::path static_dir;  // root/webapp/static
  double cny_rate = core::CNY_RATE;
  int scan_workers = DEFAULT_SCAN_WORKERS;  // VR_WORKERS, 8 when unset
  ConnectionLimits limits;                  // caps and deadlines of the connections
};

// The configuration for `root`. `vr_workers` is the VR_WORKERS value (nullopt when unset); a set value
// that is not a whole number, an empty one included, throws std::runtime_error.
ServiceConfig load_config(const std::filesystem::path& root, const std::optional<std::string>& vr_workers);

// The configuration from the environment: the resource folder and VR_WORKERS.
ServiceConfig load_config_from_env();

// Registers the routes of other modules (refresher, settings, version, update) in route-table
// order and starts their background work. Called while the service loads.
using Extensions = std::function<void(httplib::Server&, const ServiceConfig&)>;

// Binds `srv` to 127.0.0.1 on `port` (0: any free port) with a listen queue deep enough for a burst
// of new connections; the bound port, or -1 when the bind failed.
int bind_loopback(httplib::Server& srv, int port);

// Loads the service into `srv`: transport settings, compression layer, guard (followed by the move
// of Accept-Encoding out of the library's sight), leftover ".old" removal (packaged build), the
// extensions, the page routes. Throws when the page folder is missing.
void load_service(httplib::Server& srv, const ServiceConfig& cfg, const Extensions& extensions = {},
                  Clock clock = core::wall_seconds);

}  // namespace vireon::server
