#pragma once
// LocalOnlyGuard: refuses requests that reach the service through a foreign host name (DNS
// rebinding) or that another site's page sends to the API (cross-site requests).
#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

namespace vireon::server {

class LocalOnlyGuard {
 public:
  // The refusal text ("forbidden host" or "cross-origin blocked") for a request with these header
  // values (the last occurrence of each) and this path, or nullopt when it may pass.
  static std::optional<std::string_view> check(std::string_view host, std::string_view origin,
                                               std::string_view path);

  // Pre-routing hook: answers a refused request with 403 and hands on everything else untouched.
  static httplib::Server::HandlerResponse handle(const httplib::Request& req, httplib::Response& res);
};

// The host part of a Host header as the guard compares it: trimmed; "[...]" kept with its brackets,
// otherwise the part before the first ':'.
std::string host_header_name(std::string_view host);

}  // namespace vireon::server
