/*
 * Answers the HTTP API: the usage summary, a forced reload, settings and clearing the history. A
 * summary body is built from two pieces, the payload's JSON without its closing brace, prepared
 * once and reused, and a short tail made for each request that adds `_meta` and closes the object.
 * Plain and gzip replies follow the same split, so a request serializes and compresses just its
 * tail. The payload is prepared when the refresher delivers it, or at the first request that needs
 * it.
 */
#include "refresher/api.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "history/history.hpp"
#include "refresher/budget_routes.hpp"
#include "refresher/metrics.hpp"
#include "server/compress.hpp"
#include "server/http.hpp"

namespace vireon::refresher {

namespace {

// Measured on the head alone; a shorter head gets no gzip form, and `answer_summary` then falls
// back to the joined plain body.
constexpr std::size_t GZIP_PREPARE_MIN_BYTES = 512;

constexpr const char* ERR_NOT_JSON = "请求体不是合法 JSON";
constexpr const char* ERR_NOT_OBJECT = "请求体必须是 JSON 对象";

// Sends `parts` one after the other as one body of known length, without copying them.
void send_parts(httplib::Response& res, std::vector<std::shared_ptr<const std::string>> parts) {
  std::size_t total = 0;
  for (const auto& p : parts) total += p->size();
  // The provider may run after the handler has returned, so it owns the parts through its captured
  // shared pointers.
  res.set_content_provider(
      total, server::JSON_CONTENT_TYPE,
      [parts = std::move(parts)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::size_t pos = 0;
        const std::size_t end = offset + length;
        for (const auto& p : parts) {
          // The asked window may start or end inside a part. With parts of 10 and 5 bytes, offset
          // 8 and length 4, the first gives its bytes 8 to 9 and the second its bytes 0 to 1.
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

// Needs a non-null payload holding a JSON object, since the last character of its dump is cut off
// as the closing brace.
PreparedPayload prepare_payload(PayloadPtr payload, bool with_gzip) {
  PreparedPayload prep;
  prep.source = payload;
  const Json* json = payload.get();
  Json without_meta;
  // The payload is const and shared, so the member is removed from a copy, and that copy is made
  // only when the member exists.
  if (json->contains("_meta")) {
    // The reply's own `_meta` replaces whatever a stored payload might carry under that name.
    without_meta = *json;
    without_meta.erase("_meta");
    json = &without_meta;
  }
  prep.head = dump_json(*json);
  prep.head.pop_back();  // the closing '}'
  // An empty object leaves just "{", after which the tail must not begin with a comma.
  prep.empty = json->empty();
  prep.has_building = json->contains("building");
  prep.partial = json->contains("partial") && (*json)["partial"] == true;
  // Taken after the brace is gone: the checksum has to cover exactly the bytes the tail will
  // continue.
  prep.crc = server::gzip_crc(prep.head);
  if (with_gzip) prep.gzip_head = server::gzip_open(prep.head);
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
  // A payload that already has `building` keeps its own, as a second one would repeat the name in
  // the object.
  if (snap.busy && !prep.partial && !prep.has_building) tail += ",\"building\":true";
  tail += '}';
  return tail;
}

std::string gzip_tail(const PreparedPayload& prep, const std::string& tail) {
  // A gzip trailer holds the checksum and length of the whole uncompressed body, so the head's
  // values are carried on over the tail.
  return server::gzip_close(prep.crc, prep.head.size(), tail);
}

std::shared_ptr<const PreparedPayload> SummaryCache::get(const PayloadPtr& payload) {
  return once_.get(payload, [&]() -> PreparedOnce<PreparedPayload>::Made {
    auto prep = std::make_shared<PreparedPayload>(prepare_payload(payload, false));
    if (prep->head.size() < GZIP_PREPARE_MIN_BYTES) return {std::move(prep), false};  // small: a placeholder
    prep->gzip_head = server::gzip_open(prep->head);
    return {std::move(prep), true};
  });
}

void answer_summary(Refresher& refresher, SummaryCache& cache, const httplib::Request& req,
                    httplib::Response& res) {
  const Snapshot snap = refresher.snapshot_queueing_first_build();
  // Head, `building` flag and build time come from one snapshot, so they describe the same state;
  // the status is read separately.
  const Json meta = summary_meta(snap, refresher.status());
  const std::shared_ptr<const PreparedPayload> prep = cache.get(snap.payload);
  auto tail = std::make_shared<std::string>(summary_tail(*prep, snap, meta));
  res.status = server::STATUS_OK;
  res.set_header("Cache-Control", "no-store");
  const std::size_t size = prep->head.size() + tail->size();
  // The head is shared with the cache: a reply never copies it.
  auto head = std::shared_ptr<const std::string>(prep, &prep->head);
  if (size >= server::COMPRESS_MIN_BYTES && server::accepts_gzip(req)) {
    if (!prep->gzip_head.empty()) {
      // Points at the bytes but shares ownership of the whole prepared entry, which therefore
      // lives until the reply is sent.
      auto gz_head = std::shared_ptr<const std::string>(prep, &prep->gzip_head);
      auto gz_tail = std::make_shared<const std::string>(gzip_tail(*prep, *tail));
      res.set_header("Content-Encoding", "gzip");
      res.set_header("Vary", "Accept-Encoding");
      send_parts(res, {gz_head, gz_tail});
      return;
    }
    // A small payload with a long tail: the compression layer takes it from the plain body.
    res.set_content(*head + *tail, server::JSON_CONTENT_TYPE);
    return;
  }
  send_parts(res, {head, tail});
}

void register_routes(httplib::Server& srv, Refresher& refresher) {
  // Shared by the data callback and the summary handler, which keep it alive after this function
  // returns. The refresher is held by plain pointer and must outlive the server's handlers.
  auto cache = std::make_shared<SummaryCache>();
  Refresher* r = &refresher;
  refresher.on_data([cache](const PayloadPtr& payload) { cache->get(payload); });
  srv.Get("/api/summary", [r, cache](const httplib::Request& req, httplib::Response& res) {
    answer_summary(*r, *cache, req, res);
  });
  srv.Get("/api/reload", [r](const httplib::Request&, httplib::Response& res) {
    server::set_json(res, server::STATUS_OK, dump_json(r->refresh(true)));
  });
  srv.Get("/api/settings", [r](const httplib::Request&, httplib::Response& res) {
    server::set_json(res, server::STATUS_OK, dump_json(r->status()));
  });
  srv.Post("/api/settings", [r](const httplib::Request& req, httplib::Response& res) {
    Json body;
    const core::JsonRead read = server::read_json_body(req.body, body);
    if (read == core::JsonRead::out_of_bounds)
      return server::set_json(res, server::STATUS_BAD_REQUEST, server::ERR_BODY_BOUNDS);
    if (read != core::JsonRead::ok || !body.is_object()) {
      Json err = Json::object();
      err["ok"] = false;
      // `[1]` parses but is no object; `{` does not parse at all.
      err["error"] = read == core::JsonRead::ok ? ERR_NOT_OBJECT : ERR_NOT_JSON;
      server::set_json(res, server::STATUS_BAD_REQUEST, dump_json(err));
      return;
    }
    const SettingsChange change = settings_change(body);
    // The first refusal names what was wrong; a refused change changes nothing.
    const std::optional<std::string>* refused = nullptr;
    // List order decides which refusal is reported: with both a budgets and a zone error, the
    // reply names the budgets one.
    for (const std::optional<std::string>* e :
         {&change.error, &change.budgets_error, &change.sync_error, &change.zone_error}) {
      if (*e && refused == nullptr) refused = e;
    }
    if (refused != nullptr) {
      Json err = Json::object();
      err["ok"] = false;
      err["error"] = **refused;
      server::set_json(res, server::STATUS_BAD_REQUEST, dump_json(err));
      return;
    }
    Json reply = Json::object();
    reply["ok"] = true;
    reply["settings"] = settings_json(r->change_settings(change));
    server::set_json(res, server::STATUS_OK, dump_json(reply));
  });
  // The history's "清除历史": the database goes, and a build makes it anew from the tools' files.
  srv.Post("/api/history/clear", [r](const httplib::Request&, httplib::Response& res) {
    // A failed clear returns before the refresh, so no rebuild is requested.
    if (!history::default_store().clear()) {
      return server::set_json(res, server::STATUS_SERVER_ERROR, R"({"ok":false,"error":"历史文件未能删除"})");
    }
    r->refresh(true);
    server::set_json(res, server::STATUS_OK, R"({"ok":true})");
  });
  register_metrics_route(srv, refresher);
  register_budget_routes(srv, refresher);
}

}  // namespace vireon::refresher
