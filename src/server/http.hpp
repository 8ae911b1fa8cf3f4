#pragma once
// The few HTTP pieces every handler of the service uses: status codes, the JSON reply, and header
// reading with the rules the service applies everywhere (names compare without case; where a
// header comes more than once, the last value counts unless a caller joins them all).
#include <httplib.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/json_bounded.hpp"

namespace vireon::server {

inline constexpr int STATUS_OK = 200;
inline constexpr int STATUS_PARTIAL_CONTENT = 206;
inline constexpr int STATUS_NOT_MODIFIED = 304;
inline constexpr int STATUS_BAD_REQUEST = 400;
inline constexpr int STATUS_FORBIDDEN = 403;
inline constexpr int STATUS_NOT_FOUND = 404;
inline constexpr int STATUS_TOO_MANY_REQUESTS = 429;
inline constexpr int STATUS_SERVER_ERROR = 500;

inline constexpr const char* JSON_CONTENT_TYPE = "application/json; charset=utf-8";

// Seconds on some clock, injectable for tests (the client-error rate limit reads the wall clock,
// core::wall_seconds, by default).
using Clock = std::function<double()>;

// Bounds of every JSON request body of the service: a deeper or wider body gets 400 with
// ERR_BODY_BOUNDS before any value is built, so no body costs more than linear time to read.
inline constexpr std::size_t BODY_JSON_DEPTH = 64;
inline constexpr std::size_t BODY_JSON_MEMBERS = 256;
inline constexpr const char* ERR_BODY_BOUNDS = R"({"ok":false,"error":"请求体层级过深或成员过多"})";

// Reads a JSON request body within those bounds.
template <typename J>
core::JsonRead read_json_body(std::string_view body, J& out) {
  return core::parse_bounded(body, {BODY_JSON_DEPTH, BODY_JSON_MEMBERS}, out);
}

// A compact JSON text (UTF-8, non-ASCII unescaped) as the reply body with a JSON content type.
void set_json(httplib::Response& res, int status, const std::string& json_text);

// The last value of a request header, empty when absent.
std::string last_header(const httplib::Request& req, const std::string& name);

// Every value of a request header in arrival order, joined with ','; empty when absent.
std::string joined_header(const httplib::Request& req, const std::string& name);

}  // namespace vireon::server
