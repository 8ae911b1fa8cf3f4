#include "refresher/api.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "server/compress.hpp"
#include "server/service.hpp"

namespace vireon::refresher {

namespace {

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";
constexpr std::size_t GZIP_PREPARE_MIN_BYTES = 512;
constexpr int GZIP_LEVEL = 6;
constexpr std::size_t STORED_BLOCK_MAX = 65535;

constexpr const char* ERR_NOT_JSON = "请求体不是合法 JSON";
constexpr const char* ERR_NOT_OBJECT = "请求体必须是 JSON 对象";

// A gzip member header: deflate, no flags, no time, unknown OS.
constexpr std::array<unsigned char, 10> GZIP_HEADER = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Raw deflate of `data`, ended with a sync flush: byte-aligned and without a final block, so
// further blocks can follow.
std::string deflate_open(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, GZIP_LEVEL, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_SYNC_FLUSH);
  const std::size_t produced = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_OK || zs.avail_in != 0) throw std::runtime_error("deflate failed");
  out.resize(produced);
  return out;
}

Json parse_or_null(const std::string& body, bool& ok) {
  Json j = Json::parse(body, nullptr, false);
  ok = !j.is_discarded();
  return j;
}

// Sends `parts` one after the other as one body of known length, without copying them.
void send_parts(httplib::Response& res, std::vector<std::shared_ptr<const std::string>> parts) {
  std::size_t total = 0;
  for (const auto& p : parts) total += p->size();
  res.set_content_provider(total, JSON_TYPE,
                           [parts = std::move(parts)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             std::size_t pos = 0;
                             const std::size_t end = offset + length;
                             for (const auto& p : parts) {
                               const std::size_t lo = std::max(pos, offset);
                               const std::size_t hi = std::min(pos + p->size(), end);
                               if (lo < hi && !sink.write(p->data() + (lo - pos), hi - lo)) return false;
                               pos += p->size();
                               if (pos >= end) break;
                             }
                             return true;
                           });
}

}  // namespace

PreparedPayload prepare_payload(PayloadPtr payload, bool with_gzip) {
  PreparedPayload prep;
  prep.source = payload;
  const Json* json = payload.get();
  Json without_meta;
  if (json->contains("_meta")) {
    // The reply's own `_meta` replaces whatever a stored payload might carry under that name.
    without_meta = *json;
    without_meta.erase("_meta");
    json = &without_meta;
  }
  prep.head = dump_json(*json);
  prep.head.pop_back();  // the closing '}'
  prep.empty = json->empty();
  prep.has_building = json->contains("building");
  prep.partial = json->contains("partial") && (*json)["partial"] == true;
  prep.crc = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(prep.head.data()), static_cast<uInt>(prep.head.size())));
  if (with_gzip) {
    prep.gzip_head.assign(GZIP_HEADER.begin(), GZIP_HEADER.end());
    prep.gzip_head += deflate_open(prep.head);
  }
  return prep;
}

Json summary_meta(const Snapshot& snap, Json status) {
  Json meta = std::move(status);
  meta["updated"] = snap.built_at ? Json(*snap.built_at) : Json(nullptr);
  if (snap.error && !snap.error->empty()) meta["error"] = *snap.error;
  return meta;
}

std::string summary_tail(const PreparedPayload& prep, const Snapshot& snap, const Json& meta) {
  std::string tail = prep.empty ? "\"_meta\":" : ",\"_meta\":";
  tail += dump_json(meta);
  if (snap.busy && !prep.partial && !prep.has_building) tail += ",\"building\":true";
  tail += '}';
  return tail;
}

std::string gzip_tail(const PreparedPayload& prep, const std::string& tail) {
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
    out.append(tail, pos, n);
    pos += n;
  } while (pos < tail.size());
  const auto tail_crc =
      crc32(0L, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size()));
  const auto crc = crc32_combine(prep.crc, tail_crc, static_cast<z_off_t>(tail.size()));
  put_le32(out, static_cast<std::uint32_t>(crc));
  put_le32(out, static_cast<std::uint32_t>((prep.head.size() + tail.size()) & 0xffffffffu));
  return out;
}

std::shared_ptr<const PreparedPayload> SummaryCache::get(const PayloadPtr& payload) {
  {
    std::lock_guard lk(mu_);
    if (cached_ && cached_->source == payload) return cached_;
  }
  std::lock_guard prep_lk(prep_mu_);
  {
    std::lock_guard lk(mu_);
    if (cached_ && cached_->source == payload) return cached_;
  }
  auto prep = std::make_shared<PreparedPayload>(prepare_payload(payload, false));
  if (prep->head.size() < GZIP_PREPARE_MIN_BYTES) return prep;  // small: a placeholder, not kept
  prep->gzip_head.assign(GZIP_HEADER.begin(), GZIP_HEADER.end());
  prep->gzip_head += deflate_open(prep->head);
  std::shared_ptr<const PreparedPayload> done = std::move(prep);
  std::lock_guard lk(mu_);
  cached_ = done;
  return done;
}

void answer_summary(Refresher& refresher, SummaryCache& cache, const httplib::Request& req, httplib::Response& res) {
  const Snapshot snap = refresher.snapshot();
  const Json meta = summary_meta(snap, refresher.status());
  const std::shared_ptr<const PreparedPayload> prep = cache.get(snap.payload);
  auto tail = std::make_shared<std::string>(summary_tail(*prep, snap, meta));
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  const std::size_t size = prep->head.size() + tail->size();
  // The head is shared with the cache: a reply never copies it.
  auto head = std::shared_ptr<const std::string>(prep, &prep->head);
  if (size >= server::COMPRESS_MIN_BYTES && server::accepts_gzip(req)) {
    if (!prep->gzip_head.empty()) {
      auto gz_head = std::shared_ptr<const std::string>(prep, &prep->gzip_head);
      auto gz_tail = std::make_shared<const std::string>(gzip_tail(*prep, *tail));
      res.set_header("Content-Encoding", "gzip");
      res.set_header("Vary", "Accept-Encoding");
      send_parts(res, {gz_head, gz_tail});
      return;
    }
    // A small payload with a long tail: the compression layer takes it from the plain body.
    res.set_content(*head + *tail, JSON_TYPE);
    return;
  }
  send_parts(res, {head, tail});
}

void register_routes(httplib::Server& srv, Refresher& refresher) {
  auto cache = std::make_shared<SummaryCache>();
  Refresher* r = &refresher;
  refresher.on_data([cache](const PayloadPtr& payload) { cache->get(payload); });
  srv.Get("/api/summary", [r, cache](const httplib::Request& req, httplib::Response& res) {
    answer_summary(*r, *cache, req, res);
  });
  srv.Get("/api/reload", [r](const httplib::Request&, httplib::Response& res) {
    server::set_json(res, 200, dump_json(r->refresh(true)));
  });
  srv.Get("/api/settings", [r](const httplib::Request&, httplib::Response& res) {
    server::set_json(res, 200, dump_json(r->status()));
  });
  srv.Post("/api/settings", [r](const httplib::Request& req, httplib::Response& res) {
    bool ok = false;
    const Json body = parse_or_null(req.body, ok);
    if (!ok || !body.is_object()) {
      Json err = Json::object();
      err["ok"] = false;
      err["error"] = ok ? ERR_NOT_OBJECT : ERR_NOT_JSON;
      server::set_json(res, 400, dump_json(err));
      return;
    }
    Json reply = Json::object();
    reply["ok"] = true;
    reply["settings"] = r->set_settings(body);
    server::set_json(res, 200, dump_json(reply));
  });
}

}  // namespace vireon::refresher
