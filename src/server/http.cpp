#include "server/http.hpp"

namespace vireon::server {

void set_json(httplib::Response& res, int status, const std::string& json_text) {
  res.status = status;
  res.set_content(json_text, JSON_CONTENT_TYPE);
}

std::string last_header(const httplib::Request& req, const std::string& name) {
  const std::size_t n = req.get_header_value_count(name);
  return n == 0 ? std::string() : req.get_header_value(name, n - 1);
}

std::string joined_header(const httplib::Request& req, const std::string& name) {
  std::string joined;
  const std::size_t n = req.get_header_value_count(name);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) joined += ',';
    joined += req.get_header_value(name, i);
  }
  return joined;
}

}  // namespace vireon::server
