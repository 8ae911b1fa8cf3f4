#pragma once
// The update component's one HTTPS client. Every request goes to an address that passed the
// guard, with certificate checks against the system's trust store, and every redirect is followed
// here, through the guard again. The body streams to a receiver under an overall deadline.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace vireon::update {

inline constexpr int MAX_REDIRECTS = 5;

struct GetRequest {
  std::string url;
  std::map<std::string, std::string> headers;  // besides User-Agent and Accept-Encoding (identity)
  double timeout = 20;                         // connect and each read, seconds
  double deadline = 0;                         // the whole request, seconds; 0: none
  bool any_status = false;                     // a final error status is returned, not thrown
};

struct GetReply {
  int status = 0;
  std::optional<std::uint64_t> content_length;
  std::string url;  // after redirects
};

// Called before the body of the final response; false refuses the response (a failure).
using OnHead = std::function<bool(const GetReply& head)>;
// Called with each piece of the body; false stops reading, which is not a failure.
using OnBody = std::function<bool(const char* data, std::size_t size)>;

// Sends GET. A final status outside 200-299, a refused redirect, too many redirects, a time-out, a
// deadline passed or a broken connection throws std::runtime_error with a Chinese text.
GetReply guarded_get(const GetRequest& request, const OnHead& on_head, const OnBody& on_body);

// GET with the whole body in memory, limited to `max_bytes` (more is a failure). With
// `any_status`, the body of an error status is not read and `status` says which it was.
std::string guarded_get_text(const GetRequest& request, std::size_t max_bytes, int* status = nullptr);

}  // namespace vireon::update
