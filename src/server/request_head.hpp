#pragma once
// Reading a request off the wire before any of it is handed to the routes: the head (request line
// and header lines) with its caps, the body's framing (a length or chunks) with one limit whatever
// the framing, and the chunked decoder. Pure functions of the bytes, so the connection loop stays
// small and the parser can be fed anything.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vireon::server {

inline constexpr std::size_t HEAD_MAX_BYTES = 64 * 1024;  // request line, header lines, blank line
inline constexpr std::size_t HEAD_MAX_LINES = 100;        // header lines
inline constexpr std::size_t BODY_MAX_BYTES = 1 << 20;    // a body after decoding, on every path

inline constexpr int STATUS_CONTINUE = 100;
inline constexpr int STATUS_REQUEST_TIMEOUT = 408;
inline constexpr int STATUS_PAYLOAD_TOO_LARGE = 413;
inline constexpr int STATUS_HEADERS_TOO_LARGE = 431;
inline constexpr int STATUS_NOT_IMPLEMENTED = 501;

enum class Framing { none, length, chunked };

struct RequestHead {
  enum class State { incomplete, complete, refused };
  State state = State::incomplete;
  int status = 0;              // refused: the status of the refusal (400, 413, 431, 501)
  std::size_t skipped = 0;     // empty lines before the request line, dropped
  std::size_t head_bytes = 0;  // complete: the head's bytes after `skipped`, blank line included
  Framing framing = Framing::none;
  std::uint64_t content_length = 0;  // Framing::length
  bool expects_continue = false;     // "Expect: 100-continue"
  // The client does not keep the connection after this request: an HTTP/1.0 request without
  // "Connection: keep-alive". Its reply then says "Connection: close" and the connection closes.
  bool closes = false;
  // complete: the request line and the header lines, each ending in CRLF, without the framing
  // headers (Content-Length, Transfer-Encoding) and the Expect header; the blank line not included.
  std::string forwarded;
};

// Reads the head at the start of `buffered`. Incomplete while no blank line has arrived and the
// bytes stay within HEAD_MAX_BYTES. Refused with 431 beyond HEAD_MAX_BYTES or HEAD_MAX_LINES; with
// 400 for a line ending in a bare CR or LF, a header line without a colon, with an empty or
// malformed name, or folded onto the line before, a Content-Length that is not a decimal number
// (or several that disagree), or a Content-Length beside Transfer-Encoding; with 413 for a
// Content-Length beyond BODY_MAX_BYTES; with 501 for a transfer coding other than chunked.
RequestHead read_head(std::string_view buffered);

// The one byte range of a Range header value, as "bytes=<first>-<last>" (either may be empty, not
// both; first not past last): nullopt for several ranges, another unit, or anything malformed.
// read_head forwards a request's Range only in this form, and drops every other.
std::optional<std::string> single_byte_range(std::string_view value);

// Where a blank line ends the head in `buffered`, searching from `from` (the bytes before it were
// searched already and held none): the offset just after it,
// or npos. Cheap enough to run on every arrival of bytes; read_head does the full reading.
std::size_t find_head_end(std::string_view buffered, std::size_t from);

// A chunked body decoded as its bytes arrive. The decoded bytes are limited to BODY_MAX_BYTES and
// everything on the wire (sizes, extensions, trailers) to BODY_MAX_BYTES + HEAD_MAX_BYTES.
class ChunkedDecoder {
 public:
  enum class Step { more, done, refused };

  // Takes bytes from the start of `in`, appends what they decode to `body` and says how many it
  // took in `consumed`; `done` once the last chunk and the trailers have ended (bytes after that
  // are left alone), `refused` (see status()) for a malformed or oversized body.
  Step feed(std::string_view in, std::size_t& consumed, std::string& body);
  int status() const { return status_; }

 private:
  enum class Phase { size_line, data, data_end, trailer };
  Step refuse(int status);

  Phase phase_ = Phase::size_line;
  std::uint64_t remaining_ = 0;  // bytes left in the current chunk
  std::uint64_t wire_bytes_ = 0;
  std::string line_;  // the line being read (size line or trailer), bounded
  int status_ = 0;
};

}  // namespace vireon::server
