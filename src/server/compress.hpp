#pragma once
// The gzip layer. The HTTP library's own compression (brotli first, no size threshold, no q-values)
// is kept out of play: once a request has passed the guard its Accept-Encoding is moved to a private
// header that only this layer and accepts_gzip read.
#include <httplib.h>

#include <string>
#include <string_view>

namespace vireon::server {

// gzip member of `data` (zlib, default level).
std::string gzip_compress(std::string_view data);

// Whether an Accept-Encoding value accepts gzip.
bool accept_encoding_allows_gzip(std::string_view value);

// Post-routing hook: gzips a body of at least COMPRESS_MIN_BYTES when the request accepts gzip,
// unless the handler set Content-Encoding itself or the reply is a byte range.
void compression_layer(const httplib::Request& req, httplib::Response& res);

namespace detail {
inline const std::string PRIVATE_ACCEPT_ENCODING = "Vireon-Accept-Encoding";
// Moves the request's Accept-Encoding values to PRIVATE_ACCEPT_ENCODING. The request object is the
// library's own mutable one; the hook merely receives it as const.
void take_accept_encoding(const httplib::Request& req);
}  // namespace detail

}  // namespace vireon::server
