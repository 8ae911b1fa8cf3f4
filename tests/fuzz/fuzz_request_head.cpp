// A request as it comes off the wire: the head reader, then the chunked decoder on what follows
// the head, fed in pieces whose size the input's first byte picks. Whatever the bytes, the reader
// stays within its caps and the decoder within the body limit. The blank-line search is run as the
// connection loop runs it, resuming after every arrival of bytes, with arrivals of every size from
// one byte on: wherever the bytes are split it finds the end that one search over them all finds.
#include <algorithm>
#include <string>

#include "fuzz_support.hpp"
#include "server/request_head.hpp"

namespace fuzz = vireon::fuzz;
namespace server = vireon::server;

namespace {

// The end of the head as a reader finds it that gets the bytes `piece` at a time and searches
// on from where the last search stopped (over what has arrived so far: a prefix of the wire).
std::size_t arriving(std::string_view wire, std::size_t piece) {
  std::size_t scanned = 0;
  for (std::size_t got = std::min(piece, wire.size()); got > scanned;
       got = std::min(got + piece, wire.size())) {
    const std::size_t end = server::find_head_end(wire.substr(0, got), scanned);
    if (end != std::string::npos) return end;
    scanned = got;
  }
  return std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view wire = fuzz::text(data + 1, size - 1);
  const std::string_view head_part = wire.substr(0, server::HEAD_MAX_BYTES);
  const std::size_t whole = server::find_head_end(head_part, 0);
  for (const std::size_t p : {std::size_t{1}, piece}) fuzz::require(arriving(head_part, p) == whole);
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
  static std::string out;
  out.clear();
  while (!body.empty()) {
    std::size_t used = 0;
    const auto step = d.feed(body.substr(0, piece), used, out);
    fuzz::require(used <= piece && out.size() <= server::BODY_MAX_BYTES);
    if (step != server::ChunkedDecoder::Step::more) break;
    body.remove_prefix(used);
  }
  return 0;
}
