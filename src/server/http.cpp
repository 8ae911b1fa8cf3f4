#include "server/http.hpp"

namespace vireon::server {

void set_json(httplib::Response& res, int status, const std::string& json_text) {
  res.status = status;
  res.set_content(json_text, JSON_CONTENT_TYPE);
}

// The library hands header values out as C strings, which end at the first NUL; the multimap is
// read directly so that every byte of a value arrives.
std::string last_header(const httplib::Request& req, const std::string& name) {
  const auto [first, end] = req.headers.equal_range(name);
  std::string value;
  for (auto it = first; it != end; ++it) value = it->second;
  return value;
}

std::string joined_header(const httplib::Request& req, const std::string& name) {
  std::string joined;
  const auto [first, end] = req.headers.equal_range(name);
  for (auto it = first; it != end; ++it) {
    if (it != first) joined += ',';
    joined += it->second;
  }
  return joined;
}

}  // namespace vireon::server
