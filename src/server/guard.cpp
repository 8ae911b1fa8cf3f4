#include "server/guard.hpp"

#include <array>
#include <memory>

#include "core/text.hpp"
#include "server/http.hpp"

namespace vireon::server {
namespace {

constexpr std::array<std::string_view, 3> ALLOWED_HOSTS = {"localhost", "[::1]", "127.0.0.1"};
constexpr std::array<std::string_view, 3> ALLOWED_ORIGIN_HOSTS = {"localhost", "::1", "127.0.0.1"};
constexpr std::string_view FORBIDDEN_HOST = "forbidden host";
constexpr std::string_view CROSS_ORIGIN = "cross-origin blocked";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view v) {
  for (auto item : list) {
    if (item == v) return true;
  }
  return false;
}

// The refusal goes out through a content provider of known length: the HTTP layer adds only
// Content-Type, Content-Length and its connection headers, and never compresses it.
void guard_reply(httplib::Response& res, std::string_view error) {
  auto body =
      std::make_shared<std::string>(std::string(R"({"ok":false,"error":")") + std::string(error) + "\"}");
  res.status = STATUS_FORBIDDEN;
  res.set_content_provider(body->size(), JSON_CONTENT_TYPE,
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             sink.write(body->data() + offset, length);
                             return true;
                           });
}

}  // namespace

std::string host_header_name(std::string_view host) {
  const std::string_view h = core::trim(host);
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    return std::string(close == std::string_view::npos ? h : h.substr(0, close + 1));
  }
  return std::string(h.substr(0, h.find(':')));
}

std::optional<std::string_view> LocalOnlyGuard::check(std::string_view host, std::string_view origin,
                                                      std::string_view path) {
  // A control character (NUL above all) inside the value is refused outright: a reader of the
  // header that stops at it would take "localhost\0.attacker.example" for "localhost".
  for (const char c : core::trim(host)) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return FORBIDDEN_HOST;
  }
  if (!listed(ALLOWED_HOSTS, host_header_name(host))) return FORBIDDEN_HOST;
  const std::string_view p = path.substr(0, path.find('?'));
  if (p.substr(0, 5) == "/api/" && !origin.empty()) {
    if (!listed(ALLOWED_ORIGIN_HOSTS, core::url_host_name(origin))) return CROSS_ORIGIN;
  }
  return std::nullopt;
}

httplib::Server::HandlerResponse LocalOnlyGuard::handle(const httplib::Request& req, httplib::Response& res) {
  if (auto refusal = check(last_header(req, "Host"), last_header(req, "Origin"), req.path)) {
    guard_reply(res, *refusal);
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace vireon::server
