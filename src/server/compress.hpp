#pragma once
// The service's one gzip writer and its compression layer. The HTTP library's own compression
// (brotli first, no size threshold, no q-values) is kept out of play: once a request has passed the
// guard, load_service moves its Accept-Encoding to a private header that only this layer and
// accepts_gzip read.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vireon::server {

inline constexpr std::size_t COMPRESS_MIN_BYTES = 1024;

// gzip member of `data` (zlib, fastest level).
std::string gzip_compress(std::string_view data);

// A gzip member written in two steps, for a large text sent many times with a short end that
// changes per reply. gzip_open gives the gzip header and the deflate (fastest level; a large head
// in pieces compressed side by side) of `head`, flushed to a byte boundary without a final block; gzip_close
// gives what completes it for one `tail`: the tail as stored blocks, the last one final, and the trailer
// (CRC-32 and length of head + tail).
std::string gzip_open(std::string_view head);
std::string gzip_close(std::uint32_t head_crc, std::size_t head_size, std::string_view tail);

// CRC-32 of `data`, as a gzip trailer holds it.
std::uint32_t gzip_crc(std::string_view data);

// Whether an Accept-Encoding value accepts gzip.
bool accept_encoding_allows_gzip(std::string_view value);

// Whether the client accepts a gzip-coded reply: Accept-Encoding parsed as tokens with q-values
// ("gzip;q=0" does not accept, "*" counts when gzip is not named). Handlers may call it to send
// pre-compressed bodies: a response whose handler has set Content-Encoding itself is left alone by
// the compression layer, which otherwise gzips every body of at least COMPRESS_MIN_BYTES.
bool accepts_gzip(const httplib::Request& req);

// Post-routing hook: gzips a body of at least COMPRESS_MIN_BYTES when the request accepts gzip,
// unless the handler set Content-Encoding itself or the reply is a byte range.
void compression_layer(const httplib::Request& req, httplib::Response& res);

inline const std::string PRIVATE_ACCEPT_ENCODING = "Vireon-Accept-Encoding";

// Pre-routing step after the guard: moves the request's Accept-Encoding values to
// PRIVATE_ACCEPT_ENCODING, so the library never compresses on its own. The request object is the
// library's own mutable one; the hook merely receives it as const.
void hide_accept_encoding(const httplib::Request& req);

}  // namespace vireon::server
