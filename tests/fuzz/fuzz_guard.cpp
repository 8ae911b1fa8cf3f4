// The access guard's decision and the header readers beside it. The input holds the Host, Origin
// and path values separated by the byte 0x01, so that NUL bytes stay part of the values.
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "server/compress.hpp"
#include "server/guard.hpp"
#include "server/static_files.hpp"

namespace fuzz = vireon::fuzz;
namespace server = vireon::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::text(data, size);
  std::string_view parts[3];
  for (auto& part : parts) {
    const auto cut = rest.find('\x01');
    part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  const auto verdict = server::LocalOnlyGuard::check(parts[0], parts[1], parts[2]);
  if (!verdict) {
    // What passes names one of the three local hosts, without a control character.
    const std::string name = server::host_header_name(parts[0]);
    fuzz::require(name == "localhost" || name == "127.0.0.1" || name == "[::1]");
    for (const char c : vireon::core::trim(parts[0]))
      fuzz::require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }
  (void)server::accept_encoding_allows_gzip(parts[1]);
  (void)server::parse_http_date(parts[2]);
  return 0;
}
