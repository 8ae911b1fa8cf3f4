#include "server/compress.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "server/http.hpp"

namespace vireon::server {
namespace {

constexpr int GZIP_WINDOW_BITS = 15 + 16;    // zlib's window with a gzip wrapper
constexpr int RAW_WINDOW_BITS = -MAX_WBITS;  // zlib's window, no wrapper
constexpr int MEM_LEVEL = 8;
// The summary is compressed once per build and then served as it is. The fastest level takes a
// quarter of the time of the default one on a payload of megabytes, and the reply waits for it;
// over loopback the larger body costs nothing measurable.
constexpr int OPEN_LEVEL = Z_BEST_SPEED;
constexpr std::size_t STORED_BLOCK_MAX = 65535;
constexpr std::size_t OPEN_THREADS = 4;
constexpr std::size_t OPEN_PIECE_MIN_BYTES = 256 * 1024;

// A gzip member header for gzip_open: deflate, no flags, no time, unknown OS.
constexpr std::array<unsigned char, 10> GZIP_HEADER = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Deflate of all of `data` in one call. With Z_FINISH the stream is complete; with Z_SYNC_FLUSH it
// ends byte-aligned without a final block, so further blocks can follow.
std::string deflate_text(std::string_view data, int level, int window_bits, int flush) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  // A sync flush adds an empty stored block after what deflateBound counts.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, flush);
  const std::size_t written = out.size() - zs.avail_out;
  deflateEnd(&zs);
  const bool done = flush == Z_FINISH ? rc == Z_STREAM_END : rc == Z_OK && zs.avail_in == 0;
  if (!done) throw std::runtime_error("deflate failed");
  out.resize(written);
  return out;
}

// Large replies (the summary above all) are often sent many times unchanged between two builds:
// the last few large bodies keep their gzip form, found by an exact comparison of the bytes.
constexpr std::size_t MEMO_MIN_BYTES = 16 * 1024;
constexpr std::size_t MEMO_ENTRIES = 4;

struct MemoEntry {
  std::string body;
  std::string gz;
};

class GzipMemo {
 public:
  std::string compress(const std::string& body) {
    if (body.size() < MEMO_MIN_BYTES) return gzip_compress(body);
    // Compare outside the lock: the entries are immutable once stored.
    std::vector<std::shared_ptr<const MemoEntry>> entries;
    {
      std::lock_guard lock(mu_);
      entries = entries_;
    }
    for (const auto& e : entries) {
      if (e->body.size() == body.size() && e->body == body) return e->gz;
    }
    auto entry = std::make_shared<MemoEntry>(MemoEntry{body, gzip_compress(body)});
    std::lock_guard lock(mu_);
    entries_.insert(entries_.begin(), entry);
    if (entries_.size() > MEMO_ENTRIES) entries_.pop_back();
    return entry->gz;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<const MemoEntry>> entries_;
};

GzipMemo& memo() {
  static GzipMemo m;
  return m;
}

// q-value of one "coding;q=x" element; 1 when absent, 0 when unreadable.
double q_value(std::string_view params) {
  while (!params.empty()) {
    const auto semi = params.find(';');
    std::string_view p = core::trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && core::trim(p.substr(1)).substr(0, 1) == "=") {
      const std::string v(core::trim(core::trim(p.substr(1)).substr(1)));
      char* end = nullptr;
      const double q = std::strtod(v.c_str(), &end);
      if (v.empty() || end != v.c_str() + v.size()) return 0.0;
      return q;
    }
  }
  return 1.0;
}

}  // namespace

std::string gzip_compress(std::string_view data) {
  return deflate_text(data, Z_BEST_SPEED, GZIP_WINDOW_BITS, Z_FINISH);
}

std::string gzip_open(std::string_view head) {
  std::string out(GZIP_HEADER.begin(), GZIP_HEADER.end());
  // Pieces each flushed to a byte boundary without a final block follow one another as one
  // deflate stream, so a large head is compressed on a few threads; each piece starts without the
  // previous one's window, which costs a few hundred bytes per piece.
  const std::size_t pieces = std::min(OPEN_THREADS, head.size() / OPEN_PIECE_MIN_BYTES);
  if (pieces <= 1) {
    out += deflate_text(head, OPEN_LEVEL, RAW_WINDOW_BITS, Z_SYNC_FLUSH);
    return out;
  }
  const std::size_t per = (head.size() + pieces - 1) / pieces;
  std::vector<std::string> parts(pieces);
  std::vector<std::exception_ptr> errors(pieces);
  auto run = [&](std::size_t k) {
    try {
      parts[k] = deflate_text(head.substr(std::min(head.size(), k * per), per), OPEN_LEVEL, RAW_WINDOW_BITS,
                              Z_SYNC_FLUSH);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t k = 1; k < pieces; ++k) {
      try {
        helpers.emplace_back(run, k);
      } catch (const std::system_error&) {
        run(k);  // no thread to spare: this one compresses the piece
      }
    }
    run(0);
  }  // joins the helpers
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  for (const std::string& part : parts) out += part;
  return out;
}

std::string gzip_close(std::uint32_t head_crc, std::size_t head_size, std::string_view tail) {
  std::string out;
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min(STORED_BLOCK_MAX, tail.size() - pos);
    const bool last = pos + n == tail.size();
    out.push_back(static_cast<char>(last ? 0x01 : 0x00));  // BFINAL, stored block, aligned
    const auto len = static_cast<std::uint16_t>(n);
    const auto nlen = static_cast<std::uint16_t>(~len);
    out.push_back(static_cast<char>(len & 0xff));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(nlen & 0xff));
    out.push_back(static_cast<char>(nlen >> 8));
    out.append(tail.substr(pos, n));
    pos += n;
  } while (pos < tail.size());
  const auto crc = crc32_combine(head_crc, gzip_crc(tail), static_cast<z_off_t>(tail.size()));
  put_le32(out, static_cast<std::uint32_t>(crc));
  put_le32(out, static_cast<std::uint32_t>((head_size + tail.size()) & 0xffffffffu));
  return out;
}

std::uint32_t gzip_crc(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

bool accept_encoding_allows_gzip(std::string_view value) {
  std::optional<double> gzip_q;
  std::optional<double> star_q;
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const auto semi = item.find(';');
    const std::string coding = core::lower_ascii(core::trim(item.substr(0, semi)));
    const double q = semi == std::string_view::npos ? 1.0 : q_value(item.substr(semi + 1));
    if (coding == "gzip" || coding == "x-gzip") {
      gzip_q = q;
    } else if (coding == "*") {
      star_q = q;
    }
  }
  if (gzip_q) return *gzip_q > 0.0;
  return star_q && *star_q > 0.0;
}

bool accepts_gzip(const httplib::Request& req) {
  const std::string& name =
      req.has_header(PRIVATE_ACCEPT_ENCODING) ? PRIVATE_ACCEPT_ENCODING : std::string("Accept-Encoding");
  return accept_encoding_allows_gzip(joined_header(req, name));
}

void compression_layer(const httplib::Request& req, httplib::Response& res) {
  if (res.body.size() < COMPRESS_MIN_BYTES || res.status == STATUS_PARTIAL_CONTENT ||
      res.has_header("Content-Encoding")) {
    return;
  }
  if (!accepts_gzip(req)) return;
  res.body = memo().compress(res.body);
  res.headers.erase("Content-Length");
  res.set_header("Content-Length", std::to_string(res.body.size()));
  res.set_header("Content-Encoding", "gzip");
  res.set_header("Vary", "Accept-Encoding");
}

void hide_accept_encoding(const httplib::Request& req) {
  auto& r = const_cast<httplib::Request&>(req);
  std::vector<std::string> values;
  for (auto [it, end] = r.headers.equal_range("Accept-Encoding"); it != end; ++it)
    values.push_back(it->second);
  r.headers.erase("Accept-Encoding");
  r.headers.erase(PRIVATE_ACCEPT_ENCODING);
  for (auto& v : values) r.headers.emplace(PRIVATE_ACCEPT_ENCODING, std::move(v));
}

}  // namespace vireon::server
