#include "server/compress.hpp"

#include <zlib.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/text.hpp"
#include "server/service.hpp"

namespace vireon::server {
namespace {

constexpr int GZIP_WINDOW_BITS = 15 + 16;  // zlib's window with a gzip wrapper
constexpr int MEM_LEVEL = 8;
constexpr int STATUS_PARTIAL = 206;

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
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, GZIP_WINDOW_BITS, MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(written);
  return out;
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
      req.has_header(detail::PRIVATE_ACCEPT_ENCODING) ? detail::PRIVATE_ACCEPT_ENCODING : std::string("Accept-Encoding");
  std::string joined;
  const std::size_t n = req.get_header_value_count(name);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) joined += ',';
    joined += req.get_header_value(name, i);
  }
  return accept_encoding_allows_gzip(joined);
}

void compression_layer(const httplib::Request& req, httplib::Response& res) {
  if (res.body.size() < COMPRESS_MIN_BYTES || res.status == STATUS_PARTIAL || res.has_header("Content-Encoding")) {
    return;
  }
  if (!accepts_gzip(req)) return;
  res.body = memo().compress(res.body);
  res.headers.erase("Content-Length");
  res.set_header("Content-Length", std::to_string(res.body.size()));
  res.set_header("Content-Encoding", "gzip");
  res.set_header("Vary", "Accept-Encoding");
}

namespace detail {
void take_accept_encoding(const httplib::Request& req) {
  auto& r = const_cast<httplib::Request&>(req);
  std::vector<std::string> values;
  for (auto [it, end] = r.headers.equal_range("Accept-Encoding"); it != end; ++it) values.push_back(it->second);
  r.headers.erase("Accept-Encoding");
  r.headers.erase(PRIVATE_ACCEPT_ENCODING);
  for (auto& v : values) r.headers.emplace(PRIVATE_ACCEPT_ENCODING, std::move(v));
}
}  // namespace detail

}  // namespace vireon::server
