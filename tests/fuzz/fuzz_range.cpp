// A Range header as the connection layer passes it on: the one byte range it forwards is read by
// the HTTP library as exactly one range, anything else is dropped, and a request never carries more
// than one Range line to the library.
#include <httplib.h>

#include <string>

#include "fuzz_support.hpp"
#include "server/request_head.hpp"

namespace fuzz = vireon::fuzz;
namespace server = vireon::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = fuzz::text(data, size);
  if (value.find_first_of("\r\n") != std::string_view::npos) return 0;
  const auto range = server::single_byte_range(value);
  if (range) {
    fuzz::require(range->rfind("bytes=", 0) == 0 && range->find(',') == std::string::npos);
    fuzz::require(range->size() <= 6 + 18 + 1 + 18);
    httplib::Ranges ranges;
    fuzz::require(httplib::detail::parse_range_header(*range, ranges) && ranges.size() == 1);
  }
  static std::string request;
  request.assign("GET /static/a.js HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: ").append(value).append("\r\n\r\n");
  const server::RequestHead h = server::read_head(request);
  if (h.state != server::RequestHead::State::complete) return 0;
  const std::size_t at = h.forwarded.find("\r\nRange: ");
  fuzz::require((at != std::string::npos) == range.has_value());
  if (range) fuzz::require(h.forwarded.find("\r\nRange: ", at + 1) == std::string::npos);
  return 0;
}
