#pragma once
// GET /metrics: the last build's figures in the Prometheus text exposition format (0.0.4).
//
// The text is made once per stored payload (and gzipped once), so a scrape is a copy of prepared
// bytes; a scrape never starts or queues a build. Before the first build the exposition carries
// every metric's HELP and TYPE lines and no samples.
#include <httplib.h>

#include <memory>
#include <string>
#include <string_view>

#include "refresher/prepared.hpp"
#include "refresher/refresher.hpp"

namespace vireon::refresher {

inline constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the format writes it between double quotes: backslash, double quote and line
// feed escaped.
std::string escape_label_value(std::string_view value);

// The whole exposition for `snap`: the payload's matrix summed per agent and model, its agent
// names and scan errors, and the build's time and duration where known. No payload gives the
// empty exposition.
std::string metrics_text(const Snapshot& snap);

struct PreparedMetrics {
  PayloadPtr source;  // the payload the text belongs to (null: before the first build)
  std::string text;
  std::string gzip;  // `text` gzipped, when it is long enough to be worth it
};

// Keeps the prepared exposition of the latest payload asked for.
class MetricsCache {
 public:
  std::shared_ptr<const PreparedMetrics> get(const Snapshot& snap);

 private:
  PreparedOnce<PreparedMetrics> once_;
};

// The /metrics reply into `res`, from the refresher's last build.
void answer_metrics(Refresher& refresher, MetricsCache& cache, const httplib::Request& req,
                    httplib::Response& res);

// Registers GET /metrics and prepares its text whenever the refresher stores a payload.
void register_metrics_route(httplib::Server& srv, Refresher& refresher);

}  // namespace vireon::refresher
