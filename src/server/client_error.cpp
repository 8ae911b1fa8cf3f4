/*
 * Takes an error report posted by the front end and writes it to the log as one warning.
 * handle_client_error parses the body, requires an object, asks the ClientErrorLimiter for a slot,
 * then has client_text and client_line reduce fields of whatever JSON type to bounded values
 * before logging. Each refusal answers with its own status and ends the request there.
 */
#include "server/client_error.hpp"

#include <cmath>

#include "core/log.hpp"
#include "core/text.hpp"
#include "server/http.hpp"

namespace vireon::server {
namespace {

long long clamp_line(long double v) {
  // Written as a negation so that NaN gives 0 too. The upper bound is tested before the cast,
  // because casting a value outside the integer's range is undefined.
  if (!(v > 0)) return 0;
  if (v >= static_cast<long double>(CLIENT_LINE_MAX)) return CLIENT_LINE_MAX;
  return static_cast<long long>(v);
}

// Appends the compact JSON text of `v` until `out` holds `max_bytes`; containers below
// `depth_left` levels are written as "[…]" or "{…}".
void append_bounded(std::string& out, const nlohmann::json& v, std::size_t max_bytes,
                    std::size_t depth_left) {
  // Size is checked between values, so one long string can carry `out` past `max_bytes`, and a
  // text cut off this way lacks its closing brackets. It is meant for reading, not for parsing
  // again.
  if (out.size() >= max_bytes) return;
  if (!v.is_structured()) {
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  const bool object = v.is_object();
  if (depth_left == 0) {
    out += object ? "{…}" : "[…]";
    return;
  }
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = v.begin(); it != v.end() && out.size() < max_bytes; ++it) {
    if (!first) out += ',';
    first = false;
    if (object)
      out += nlohmann::json(it.key()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ':';
    append_bounded(out, *it, max_bytes, depth_left - 1);
  }
  if (out.size() < max_bytes) out += object ? '}' : ']';
}

}  // namespace

bool ClientErrorLimiter::try_accept() {
  const double now = clock_();
  std::lock_guard lock(mu_);
  while (!times_.empty() && now - times_.front() >= CLIENT_ERR_WINDOW_SECONDS) times_.pop_front();
  // Refused calls leave no time behind, so repeated attempts do not lengthen the wait, and the
  // queue holds at most CLIENT_ERR_MAX entries.
  if (times_.size() >= CLIENT_ERR_MAX) return false;
  times_.push_back(now);
  return true;
}

std::string client_text(const nlohmann::json& body, const char* key, std::size_t max_chars) {
  const auto it = body.find(key);
  if (it == body.end()) return {};
  const nlohmann::json& v = *it;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return {};
    case nlohmann::json::value_t::boolean:
      // false gives empty text just as null, 0 and an empty container do, and the log then shows
      // its placeholder.
      return v.get<bool>() ? "True" : "";
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return v == 0 ? std::string() : v.dump();
    default: {
      if (v.empty()) return {};
      // A character takes at most four bytes: the cut after this many bytes lies past `max_chars`.
      std::string out;
      append_bounded(out, v, max_chars * 4 + 4, CLIENT_TEXT_DEPTH);
      return out;
    }
  }
}

long long client_line(const nlohmann::json& body) {
  const auto it = body.find("line");
  if (it == body.end()) return 0;
  const nlohmann::json& v = *it;
  if (v.is_number_integer() || v.is_number_unsigned())
    return clamp_line(static_cast<long double>(v.get<double>()));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? clamp_line(std::trunc(static_cast<long double>(d))) : 0;
  }
  if (v.is_string()) {
    // Saturation at the 64-bit range does not matter: the line is clamped far below it.
    const auto n = core::parse_whole(v.get<std::string>());
    return n ? clamp_line(static_cast<long double>(*n)) : 0;
  }
  return 0;
}

void handle_client_error(ClientErrorLimiter& limiter, const httplib::Request& req, httplib::Response& res) {
  nlohmann::json body;
  switch (read_json_body(req.body, body)) {
    case core::JsonRead::ok:
      break;
    case core::JsonRead::invalid:
      return set_json(res, STATUS_BAD_REQUEST, R"({"ok":false,"error":"请求体不是合法 JSON"})");
    case core::JsonRead::out_of_bounds:
      return set_json(res, STATUS_BAD_REQUEST, ERR_BODY_BOUNDS);
  }
  if (!body.is_object()) {
    return set_json(res, STATUS_BAD_REQUEST, R"({"ok":false,"error":"请求体必须是 JSON 对象"})");
  }
  // Asked only after the body has passed its checks, so malformed requests do not use up slots.
  if (!limiter.try_accept())
    return set_json(res, STATUS_TOO_MANY_REQUESTS, R"({"ok":false,"error":"rate-limited"})");
  // Repair comes before the cut, so that characters are counted in valid UTF-8.
  const std::string msg =
      core::cut_chars(core::utf8_repair(client_text(body, "msg", CLIENT_MSG_CHARS)), CLIENT_MSG_CHARS);
  const std::string src =
      core::cut_chars(core::utf8_repair(client_text(body, "src", CLIENT_SRC_CHARS)), CLIENT_SRC_CHARS);
  core::log::warning("前端异常: {} @ {}:{}", msg.empty() ? "(空)" : msg, src.empty() ? "?" : src,
                     client_line(body));
  set_json(res, STATUS_OK, R"({"ok":true})");
}

}  // namespace vireon::server
