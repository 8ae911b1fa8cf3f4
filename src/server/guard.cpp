#include "server/guard.hpp"

#include <array>
#include <cctype>
#include <memory>

#include "core/text.hpp"
#include "server/compress.hpp"

namespace vireon::server {
namespace {

constexpr std::array<std::string_view, 3> ALLOWED_HOSTS = {"localhost", "[::1]", "127.0.0.1"};
constexpr std::array<std::string_view, 3> ALLOWED_ORIGIN_HOSTS = {"localhost", "::1", "127.0.0.1"};
constexpr std::string_view FORBIDDEN_HOST = "forbidden host";
constexpr std::string_view CROSS_ORIGIN = "cross-origin blocked";
constexpr int STATUS_FORBIDDEN = 403;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view v) {
  for (auto item : list) {
    if (item == v) return true;
  }
  return false;
}

bool is_scheme(std::string_view s) {
  if (s.empty() || std::isalpha(static_cast<unsigned char>(s[0])) == 0) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The refusal goes out through a content provider of known length: the HTTP layer adds only
// Content-Type, Content-Length and its connection headers, and never compresses it.
void guard_reply(httplib::Response& res, std::string_view error) {
  auto body = std::make_shared<std::string>(std::string(R"({"ok":false,"error":")") + std::string(error) + "\"}");
  res.status = STATUS_FORBIDDEN;
  res.set_content_provider(
      body->size(), "application/json; charset=utf-8",
      [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        sink.write(body->data() + offset, length);
        return true;
      });
}

}  // namespace

std::string last_header(const httplib::Request& req, const std::string& name) {
  const std::size_t n = req.get_header_value_count(name);
  return n == 0 ? std::string() : req.get_header_value(name, n - 1);
}

std::string host_header_name(std::string_view host) {
  const std::string_view h = core::trim(host);
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    return std::string(close == std::string_view::npos ? h : h.substr(0, close + 1));
  }
  return std::string(h.substr(0, h.find(':')));
}

std::string url_host_name(std::string_view url) {
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= ' ') ++start;
  std::string_view rest = url.substr(start);
  if (const auto colon = rest.find(':'); colon != std::string_view::npos && is_scheme(rest.substr(0, colon))) {
    rest = rest.substr(colon + 1);
  }
  if (rest.substr(0, 2) != "//") return {};
  rest = rest.substr(2);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = netloc.rfind('@'); at != std::string_view::npos) netloc = netloc.substr(at + 1);
  std::string_view name;
  if (const auto open = netloc.find('['); open != std::string_view::npos) {
    const std::string_view bracketed = netloc.substr(open + 1);
    name = bracketed.substr(0, bracketed.find(']'));
  } else {
    name = netloc.substr(0, netloc.find(':'));
  }
  return core::lower_ascii(name);
}

std::optional<std::string_view> LocalOnlyGuard::check(std::string_view host, std::string_view origin,
                                                      std::string_view path) {
  if (!listed(ALLOWED_HOSTS, host_header_name(host))) return FORBIDDEN_HOST;
  const std::string_view p = path.substr(0, path.find('?'));
  if (p.substr(0, 5) == "/api/" && !origin.empty()) {
    if (!listed(ALLOWED_ORIGIN_HOSTS, url_host_name(origin))) return CROSS_ORIGIN;
  }
  return std::nullopt;
}

httplib::Server::HandlerResponse LocalOnlyGuard::handle(const httplib::Request& req, httplib::Response& res) {
  if (auto refusal = check(last_header(req, "Host"), last_header(req, "Origin"), req.path)) {
    guard_reply(res, *refusal);
    return httplib::Server::HandlerResponse::Handled;
  }
  detail::take_accept_encoding(req);
  return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace vireon::server
