#include "server/request_head.hpp"

#include <algorithm>
#include <optional>

#include "core/text.hpp"
#include "server/http.hpp"

namespace vireon::server {
namespace {

constexpr std::size_t CHUNK_LINE_MAX = 4096;  // a size line with its extensions
constexpr std::uint64_t CHUNK_WIRE_MAX = BODY_MAX_BYTES + HEAD_MAX_BYTES;

// Starts from a fresh RequestHead, so nothing gathered before the refusal reaches the caller.
RequestHead refused(int status) {
  RequestHead h;
  h.state = RequestHead::State::refused;
  h.status = status;
  return h;
}

// Characters of a header name (a token).
bool token_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= '0' && b <= '9') return true;
  // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61); bytes from 0x80 up stay above 'z' and fail.
  if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A decimal Content-Length; nullopt when it is not one, UINT64_MAX past that range.
std::optional<std::uint64_t> decimal(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication, so n never wraps. With n at 1844674407370955161, a
    // next digit 5 gives exactly UINT64_MAX and a 6 saturates. Once saturated n stays there, while
    // later characters are still checked to be digits.
    n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
  }
  return n;
}

// Whether a comma-separated header value lists `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (core::equals_icase(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Up to 18 decimal digits (empty allowed): a byte position that fits 64 bits with room to spare.
bool position(std::string_view v) {
  return v.size() <= 18 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> single_byte_range(std::string_view value) {
  value = trim_ows(value);
  constexpr std::string_view UNIT = "bytes=";
  if (value.size() < UNIT.size() || !core::equals_icase(value.substr(0, UNIT.size()), UNIT))
    return std::nullopt;
  const std::string_view range = trim_ows(value.substr(UNIT.size()));
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = range.substr(0, dash), last = range.substr(dash + 1);
  if (!position(first) || !position(last) || (first.empty() && last.empty())) return std::nullopt;
  if (!first.empty() && !last.empty() && std::stoull(std::string(first)) > std::stoull(std::string(last)))
    return std::nullopt;
  return std::string(UNIT).append(first).append("-").append(last);
}

std::size_t find_head_end(std::string_view buffered, std::size_t from) {
  // The blank line: LF, an optional CR, LF. read_head refuses the bare forms afterwards. Its
  // first two bytes may have come before `from`, so the search starts up to two bytes earlier.
  for (std::size_t i = from < 2 ? 0 : from - 2; i < buffered.size(); ++i) {
    if (buffered[i] != '\n') continue;
    std::size_t j = i + 1;
    if (j < buffered.size() && buffered[j] == '\r') ++j;
    if (j < buffered.size() && buffered[j] == '\n') return j + 1;
  }
  return std::string_view::npos;
}

RequestHead read_head(std::string_view buffered) {
  // Empty lines before the request line are dropped, as a robust server does.
  std::size_t skipped = 0;
  while (buffered.substr(skipped, 2) == "\r\n") skipped += 2;
  const std::string_view data = buffered.substr(skipped);
  // The blank line may lie up to HEAD_MAX_BYTES into the data, never further.
  const std::size_t end = find_head_end(data.substr(0, HEAD_MAX_BYTES), 0);
  if (end == std::string_view::npos) {
    if (data.size() >= HEAD_MAX_BYTES) return refused(STATUS_HEADERS_TOO_LARGE);
    RequestHead h;
    h.skipped = skipped;
    return h;
  }

  RequestHead h;
  h.state = RequestHead::State::complete;
  h.skipped = skipped;
  h.head_bytes = end;
  std::string_view rest = data.substr(0, end);
  bool first = true;
  std::size_t lines = 0;
  bool has_length = false;
  bool has_coding = false;
  std::string codings;
  bool http10 = false, keep_alive = false;
  std::optional<std::string> range;
  std::size_t ranges = 0;
  while (true) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (line.empty() || line.back() != '\r') return refused(STATUS_BAD_REQUEST);  // bare LF
    line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return refused(STATUS_BAD_REQUEST);  // bare CR
    if (line.empty()) break;                                                            // the blank line
    if (first) {
      first = false;
      http10 = line.size() >= 9 && line.substr(line.size() - 9) == " HTTP/1.0";
      h.forwarded.append(line).append("\r\n");
      continue;
    }
    if (++lines > HEAD_MAX_LINES) return refused(STATUS_HEADERS_TOO_LARGE);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return refused(STATUS_BAD_REQUEST);
    const std::string_view name = line.substr(0, colon);
    for (const char c : name) {
      if (!token_char(c)) return refused(STATUS_BAD_REQUEST);  // folded lines and "Name : v" too
    }
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (core::equals_icase(name, "Content-Length")) {
      const auto n = decimal(value);
      if (!n || (has_length && *n != h.content_length)) return refused(STATUS_BAD_REQUEST);
      has_length = true;
      h.content_length = *n;
      continue;
    }
    if (core::equals_icase(name, "Transfer-Encoding")) {
      if (has_coding) codings += ',';
      codings += value;
      has_coding = true;
      continue;
    }
    if (core::equals_icase(name, "Connection") && has_token(value, "keep-alive")) keep_alive = true;
    if (core::equals_icase(name, "Expect") && core::equals_icase(value, "100-continue")) {
      h.expects_continue = true;
      continue;
    }
    if (core::equals_icase(name, "Range")) {
      range = single_byte_range(value);
      ++ranges;
      continue;
    }
    h.forwarded.append(line).append("\r\n");
  }
  // Only one plain byte range goes on: several ranges would make one reply of many copies of the
  // file, and the library reads the header with a pattern whose depth grows with its length.
  // Anything else is dropped, and the whole file is served.
  if (ranges == 1 && range) h.forwarded.append("Range: ").append(*range).append("\r\n");
  if (first) return refused(STATUS_BAD_REQUEST);  // no request line
  h.closes = http10 && !keep_alive;
  if (has_coding) {
    if (has_length) return refused(STATUS_BAD_REQUEST);
    if (!core::equals_icase(trim_ows(codings), "chunked")) return refused(STATUS_NOT_IMPLEMENTED);
    h.framing = Framing::chunked;
  } else if (has_length) {
    if (h.content_length > BODY_MAX_BYTES) return refused(STATUS_PAYLOAD_TOO_LARGE);
    h.framing = Framing::length;
  }
  return h;
}

// The status sticks: every later feed refuses at once and consumes nothing.
ChunkedDecoder::Step ChunkedDecoder::refuse(int status) {
  status_ = status;
  return Step::refused;
}

// `body` must start empty and be the same string on each call, because its size is what the
// decoded limit is measured against. "5\r\nhello\r\n0\r\n\r\n" goes through size_line, data,
// data_end, size_line and trailer, then returns done.
ChunkedDecoder::Step ChunkedDecoder::feed(std::string_view in, std::size_t& consumed, std::string& body) {
  consumed = 0;
  if (status_ != 0) return Step::refused;
  while (consumed < in.size()) {
    if (phase_ == Phase::data) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(remaining_, static_cast<std::uint64_t>(in.size() - consumed)));
      body.append(in.substr(consumed, n));
      consumed += n;
      wire_bytes_ += n;
      remaining_ -= n;
      if (remaining_ == 0) phase_ = Phase::data_end;
      continue;
    }
    // The other phases read lines ending in CRLF, one byte at a time into line_.
    const char c = in[consumed++];
    // Chunk data is counted above but tested only here; the size check already bounds it, so an
    // excess shows at the next framing byte.
    if (++wire_bytes_ > CHUNK_WIRE_MAX) return refuse(STATUS_PAYLOAD_TOO_LARGE);
    // The data of a chunk ends in CRLF and nothing else.
    if (phase_ == Phase::data_end && c != (line_.empty() ? '\r' : '\n')) return refuse(STATUS_BAD_REQUEST);
    line_.push_back(c);
    if (c != '\n') {
      // Caps what line_ can hold when no LF ever comes; the CR counts towards the 4096.
      if (line_.size() > CHUNK_LINE_MAX) {
        return refuse(phase_ == Phase::trailer ? STATUS_PAYLOAD_TOO_LARGE : STATUS_BAD_REQUEST);
      }
      continue;
    }
    if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return refuse(STATUS_BAD_REQUEST);
    const std::string_view line = std::string_view(line_).substr(0, line_.size() - 2);
    switch (phase_) {
      case Phase::data_end:
        if (!line.empty()) return refuse(STATUS_BAD_REQUEST);
        phase_ = Phase::size_line;
        break;
      case Phase::size_line: {
        std::uint64_t size = 0;
        std::size_t i = 0;
        for (; i < line.size(); ++i) {
          const int d = hex_digit(line[i]);
          if (d < 0) break;
          // Checked before each further digit, so size stays below 2^28 + 16 and cannot wrap
          // however many digits follow. Leading zeros leave it at 0 and are bounded by the line
          // cap.
          if (size > (BODY_MAX_BYTES << 4)) return refuse(STATUS_PAYLOAD_TOO_LARGE);
          size = size * 16 + static_cast<std::uint64_t>(d);
        }
        const std::string_view after = trim_ows(line.substr(i));
        // At least one digit is required, and only blanks or an extension may follow: "5 ;a=b"
        // passes, "5 x" does not.
        if (i == 0 || (!after.empty() && after.front() != ';')) return refuse(STATUS_BAD_REQUEST);
        // Tested before any data is taken, so body never grows past the limit and the subtraction
        // cannot underflow.
        if (size > BODY_MAX_BYTES - body.size()) return refuse(STATUS_PAYLOAD_TOO_LARGE);
        remaining_ = size;
        // A zero size goes straight to the trailers, as the last chunk has no data and so no CRLF
        // closing it.
        phase_ = size == 0 ? Phase::trailer : Phase::data;
        break;
      }
      case Phase::trailer:
        // The phase stays at trailer after done, so the next body needs a new decoder; this one
        // would read on as if more trailers came.
        if (line.empty()) {
          line_.clear();
          return Step::done;
        }
        break;  // trailer fields are read and dropped
      case Phase::data:
        break;
    }
    // Must come after the switch, because `line` is a view into line_.
    line_.clear();
  }
  return Step::more;
}

}  // namespace vireon::server
