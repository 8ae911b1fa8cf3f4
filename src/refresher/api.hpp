#pragma once
// The refresher's routes: GET /api/summary, GET /api/reload, GET and POST /api/settings.
//
// A stored payload never changes, so /api/summary serialises it (and gzips it) once: a reply is
// the prepared text without its closing brace, followed by a small tail holding `_meta` and
// possibly `building`. For gzip the server's two-step writer is used (server::gzip_open once per
// payload, server::gzip_close per reply): the tail goes after the prepared deflate as stored
// blocks, and the gzip trailer is computed from the two CRCs.
#include <httplib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "refresher/prepared.hpp"
#include "refresher/refresher.hpp"

namespace vireon::refresher {

// One payload in its serialised forms.
struct PreparedPayload {
  PayloadPtr source;          // the payload these texts belong to
  std::string head;           // compact JSON text without the closing '}'
  bool empty = true;          // the payload has no members
  bool has_building = false;  // it has a `building` member already
  bool partial = false;       // it is a partial summary
  std::string gzip_head;      // gzip header + deflate of `head`, sync-flushed, not final
  std::uint32_t crc = 0;      // CRC-32 of `head`
};

PreparedPayload prepare_payload(PayloadPtr payload, bool with_gzip);

// `_meta`: the status map plus `updated`, with `error` taken from the snapshot when it has one.
Json summary_meta(const Snapshot& snap, Json status);

// The text that completes `head`: `_meta`, `building` when due, and the closing brace.
std::string summary_tail(const PreparedPayload& prep, const Snapshot& snap, const Json& meta);

// The gzip bytes that follow `gzip_head` for `tail`: one final stored block and the trailer.
std::string gzip_tail(const PreparedPayload& prep, const std::string& tail);

// Keeps the prepared forms of the latest payload asked for.
class SummaryCache {
 public:
  std::shared_ptr<const PreparedPayload> get(const PayloadPtr& payload);

 private:
  PreparedOnce<PreparedPayload> once_;
};

// The whole /api/summary reply into `res`.
void answer_summary(Refresher& refresher, SummaryCache& cache, const httplib::Request& req,
                    httplib::Response& res);

// Registers the routes, in the order summary, reload, settings (GET), settings (POST), then
// /metrics (refresher/metrics.hpp).
void register_routes(httplib::Server& srv, Refresher& refresher);

}  // namespace vireon::refresher
