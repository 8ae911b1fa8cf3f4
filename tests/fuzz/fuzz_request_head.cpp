// A request as it comes off the wire: the head reader, then the chunked decoder on what follows
// the head, fed in pieces whose size the input's first byte picks. Whatever the bytes, the reader
// stays within its caps and the decoder within the body limit.
#include "fuzz_support.hpp"
#include "server/request_head.hpp"

namespace fuzz = vireon::fuzz;
namespace server = vireon::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view wire = fuzz::text(data + 1, size - 1);
  const server::RequestHead h = server::read_head(wire);
  using State = server::RequestHead::State;
  if (h.state == State::refused) {
    fuzz::require(h.status >= 400 && h.status <= 501);
    return 0;
  }
  if (h.state == State::incomplete) {
    fuzz::require(wire.size() - h.skipped < server::HEAD_MAX_BYTES);
    return 0;
  }
  fuzz::require(h.head_bytes <= server::HEAD_MAX_BYTES && h.skipped + h.head_bytes <= wire.size());
  fuzz::require(h.forwarded.size() <= h.head_bytes);
  fuzz::require(h.forwarded.find("\r\n") != std::string::npos);
  std::string_view body = wire.substr(h.skipped + h.head_bytes);
  (void)server::find_head_end(body, 0);
  if (h.framing == server::Framing::length) fuzz::require(h.content_length <= server::BODY_MAX_BYTES);
  if (h.framing != server::Framing::chunked) return 0;
  server::ChunkedDecoder d;
  std::string out;
  while (!body.empty()) {
    std::size_t used = 0;
    const auto step = d.feed(body.substr(0, piece), used, out);
    fuzz::require(used <= piece && out.size() <= server::BODY_MAX_BYTES);
    if (step != server::ChunkedDecoder::Step::more) break;
    body.remove_prefix(used);
  }
  return 0;
}
