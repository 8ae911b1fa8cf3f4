/*
 * Renders the last build as Prometheus text and serves it at /metrics. metrics_text first sums
 * this machine's matrix rows into ordered maps, then writes one metric family after the other from
 * those sums. MetricsCache holds the text and its gzip form by payload, and the route fills it
 * when new data arrives as well as on a request, so a scrape can use text that is already
 * prepared. The payload is read defensively: a missing or mistyped figure in a matrix row counts
 * as zero.
 */
#include "refresher/metrics.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <map>
#include <utility>

#include "core/clock.hpp"
#include "server/compress.hpp"
#include "server/http.hpp"

namespace vireon::refresher {

namespace {

// The token kinds and the matrix members they sum, in the order the exposition lists them.
constexpr std::array<std::pair<const char*, const char*>, 5> KINDS{{
    {"input", "inp"},
    {"cache_write", "cw"},
    {"cache_read", "cr"},
    {"output", "out"},
    {"reasoning", "think"},
}};

// family_head adds this to the help of families summed from the matrix. They are gauges because a
// Prometheus counter may not fall except by a reset.
constexpr const char* HISTORY_NOTE =
    "A total over the usage history now on disk, not a counter: it goes down when logs are deleted. "
    "This machine's usage only: the other machines of a sync folder report their own.";

// The sample lines spell the family names out again in their format strings, so a name changed
// here must be changed there too.
struct Family {
  const char* name;
  const char* help;
};

const Family TOKENS{"vireon_tokens",
                    "Tokens by agent, model and kind (input, cache_write, cache_read, output, reasoning). "
                    "Reasoning tokens are shown apart and are not part of the total: the total is the sum "
                    "over the other four kinds."};
const Family COST{"vireon_cost_usd",
                  "Estimated cost in US dollars by agent and model at the price index; 0 for plan and "
                  "unpriced models."};
const Family REQUESTS{"vireon_requests", "Requests (usage records) by agent."};
const Family AGENT_INFO{"vireon_agent_info", "The display name of each agent id; the value is always 1."};
const Family BUILD_TIME{"vireon_last_build_timestamp_seconds",
                        "When the last good build was stored, in seconds since the Unix epoch."};
const Family BUILD_DURATION{"vireon_build_duration_seconds",
                            "How long the last good build took; absent while the figures come from the "
                            "last build stored before this start of the program."};
const Family SCAN_ERRORS{"vireon_scan_errors", "Sources whose scan failed in the last good build."};
const Family LIMIT_USED{"vireon_limit_used_ratio",
                        "The share of an account limit window used (0 to 1), as the agent last reported it; "
                        "a window whose reset has passed is left out until the agent reports it again."};

// Writes the two lines that introduce a family, even when no sample follows. The help text goes
// out unescaped, so it must hold no line break or backslash.
void family_head(std::string& out, const Family& f, bool history) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}{}{}\n# TYPE {} gauge\n", f.name, f.help,
                 history ? " " : "", history ? HISTORY_NOTE : "", f.name);
}

// A sample value: whole numbers as they are, others in the shortest form that reads back equal.
std::string number(double v) {
  return fmt::format("{}", v);
}

// A fractional number is cut toward zero (2.9 gives 2); a missing member or another type gives 0,
// so one odd row does not stop the whole exposition.
std::int64_t whole(const Json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
  return 0;
}

double real(const Json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Rows without a usable name are still counted, gathered under "unknown"; an empty string stays as
// it is.
std::string text_of(const Json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string("unknown");
}

// The payload's `limits` as ratios, one series per agent and window that has not reset yet.
void limit_samples(std::string& out, const Json* payload) {
  family_head(out, LIMIT_USED, false);
  if (payload == nullptr || !payload->is_object()) return;
  const auto limits = payload->find("limits");
  if (limits == payload->end() || !limits->is_array()) return;
  // Prometheus does not accept the same series twice in one scrape, so the map keeps one ratio per
  // agent and window; of repeated entries the last one wins.
  std::map<std::pair<std::string, std::string>, double> ratios;
  for (const Json& l : *limits) {
    if (!l.is_object() || l.value("expired", false)) continue;
    const auto used = l.find("used_percent");
    if (used == l.end() || !used->is_number()) continue;
    // Percent to share: 42 becomes 0.42.
    ratios[{text_of(l, "agent"), text_of(l, "window")}] = used->get<double>() / 100.0;
  }
  for (const auto& [key, ratio] : ratios) {
    fmt::format_to(std::back_inserter(out), "vireon_limit_used_ratio{{agent=\"{}\",window=\"{}\"}} {}\n",
                   escape_label_value(key.first), escape_label_value(key.second), number(ratio));
  }
}

// Each machine's Prometheus scrapes that machine: the rows other machines brought through the sync
// folder stay out, so a team server summing every machine counts each record once.
std::string local_device(const Json& payload) {
  // Gives the id of the first device marked local, or an empty text when the payload lists none.
  const auto devices = payload.find("devices");
  if (devices == payload.end() || !devices->is_array()) return {};
  for (const Json& d : *devices) {
    if (d.is_object() && d.value("local", false)) return d.value("id", std::string());
  }
  return {};
}

// A row without a device counts as local, which covers payloads built without a sync folder. With
// an empty `local`, rows that name a device are left out.
bool of_this_machine(const Json& row, const std::string& local) {
  const auto d = row.find("device");
  return d == row.end() || !d->is_string() || d->get_ref<const std::string&>() == local;
}

// tokens[k] belongs to KINDS[k]. The zero initialisers matter because the first row of a pair adds
// to a cell the map has just made.
struct Cell {
  std::array<std::int64_t, KINDS.size()> tokens{};
  double cost = 0;
};

}  // namespace

// Escapes the three characters the text format reserves inside a quoted label value. One pass over
// the input keeps an added backslash from being escaped again. The maps hold raw names, and
// escaping happens only on writing, so lookups by agent id still match.
std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string metrics_text(const Snapshot& snap) {
  std::string out;
  const Json* payload = snap.payload.get();
  if (payload == nullptr || !payload->is_object()) {
    // Scrapers skip a # line that is neither HELP nor TYPE, so this is a remark for human readers;
    // the family heads still follow it.
    out += "# No build yet: the usage figures appear once the first build is stored.\n";
  }

  // (agent, model) -> sums; agent -> requests. Ordered maps give a stable order of series.
  std::map<std::pair<std::string, std::string>, Cell> cells;
  std::map<std::string, std::int64_t> requests;
  // All rows are summed before anything is written, because the format wants a family's samples
  // together while one row feeds several families. Two rows of one agent and model with `inp` 100
  // and 50 become a single input series of 150.
  if (payload != nullptr && payload->is_object()) {
    const std::string local = local_device(*payload);
    if (const auto m = payload->find("matrix"); m != payload->end() && m->is_array()) {
      for (const Json& row : *m) {
        if (!row.is_object() || !of_this_machine(row, local)) continue;
        const std::string agent = text_of(row, "agent");
        Cell& cell = cells[{agent, text_of(row, "model")}];
        for (std::size_t k = 0; k < KINDS.size(); ++k) cell.tokens[k] += whole(row, KINDS[k].second);
        cell.cost += real(row, "cost");
        requests[agent] += whole(row, "requests");
      }
    }
  }

  family_head(out, TOKENS, true);
  for (const auto& [key, cell] : cells) {
    const std::string agent = escape_label_value(key.first), model = escape_label_value(key.second);
    // Kinds with a sum of 0 are written too, so each pair has its full set of series.
    for (std::size_t k = 0; k < KINDS.size(); ++k) {
      fmt::format_to(std::back_inserter(out), "vireon_tokens{{agent=\"{}\",model=\"{}\",kind=\"{}\"}} {}\n",
                     agent, model, KINDS[k].first, cell.tokens[k]);
    }
  }
  family_head(out, COST, true);
  for (const auto& [key, cell] : cells) {
    fmt::format_to(std::back_inserter(out), "vireon_cost_usd{{agent=\"{}\",model=\"{}\"}} {}\n",
                   escape_label_value(key.first), escape_label_value(key.second), number(cell.cost));
  }
  family_head(out, REQUESTS, true);
  for (const auto& [agent, n] : requests) {
    fmt::format_to(std::back_inserter(out), "vireon_requests{{agent=\"{}\"}} {}\n", escape_label_value(agent),
                   n);
  }
  family_head(out, AGENT_INFO, false);
  if (payload != nullptr && payload->is_object()) {
    if (const auto names = payload->find("agent_names"); names != payload->end() && names->is_object()) {
      for (const auto& [agent, name] : names->items()) {
        // Names are given just for agents with a row of this machine, so an info series has a
        // request series to be joined with on `agent`.
        if (!name.is_string() || requests.find(agent) == requests.end()) continue;
        fmt::format_to(std::back_inserter(out), "vireon_agent_info{{agent=\"{}\",agent_name=\"{}\"}} 1\n",
                       escape_label_value(agent), escape_label_value(name.get<std::string>()));
      }
    }
  }
  family_head(out, BUILD_TIME, false);
  if (payload != nullptr && snap.built_at) {
    // A build time that does not parse leaves the sample out, where a 0 would read as a build in
    // 1970.
    if (const auto t = core::parse_iso(*snap.built_at)) {
      fmt::format_to(std::back_inserter(out), "vireon_last_build_timestamp_seconds {}\n", number(*t));
    }
  }
  family_head(out, BUILD_DURATION, false);
  if (payload != nullptr && snap.build_seconds) {
    fmt::format_to(std::back_inserter(out), "vireon_build_duration_seconds {}\n",
                   number(*snap.build_seconds));
  }
  family_head(out, SCAN_ERRORS, false);
  // Without a payload there is no sample, so 0 stands for a stored build that lists no failed
  // source, not for a missing build.
  if (payload != nullptr && payload->is_object()) {
    const auto errs = payload->find("scan_errors");
    const std::size_t n = errs != payload->end() && errs->is_array() ? errs->size() : 0;
    fmt::format_to(std::back_inserter(out), "vireon_scan_errors {}\n", n);
  }
  limit_samples(out, payload);
  return out;
}

// The payload pointer is the key, but the text also depends on the snapshot's build time and
// duration, so the caller must pass a snapshot whose parts belong together.
std::shared_ptr<const PreparedMetrics> MetricsCache::get(const Snapshot& snap) {
  return once_.get(snap.payload, [&]() -> PreparedOnce<PreparedMetrics>::Made {
    auto prep = std::make_shared<PreparedMetrics>();
    prep->source = snap.payload;
    prep->text = metrics_text(snap);
    // A text below the threshold leaves `gzip` empty, which answer_metrics takes as the sign to
    // send it plain.
    if (prep->text.size() >= server::COMPRESS_MIN_BYTES) prep->gzip = server::gzip_compress(prep->text);
    return {std::move(prep), true};
  });
}

void answer_metrics(Refresher& refresher, MetricsCache& cache, const httplib::Request& req,
                    httplib::Response& res) {
  // Holding the shared pointer keeps this text alive until the answer is set, even if a newer
  // build replaces it in the cache meanwhile.
  const std::shared_ptr<const PreparedMetrics> prep = cache.get(refresher.last_build());
  res.status = server::STATUS_OK;
  res.set_header("Cache-Control", "no-store");
  if (!prep->gzip.empty() && server::accepts_gzip(req)) {
    // Set by the handler, so the compression layer leaves the prepared bytes alone.
    res.set_header("Content-Encoding", "gzip");
    // The body depends on the request's Accept-Encoding, which caches on the way have to know.
    res.set_header("Vary", "Accept-Encoding");
    res.set_content(prep->gzip, METRICS_CONTENT_TYPE);
    return;
  }
  res.set_content(prep->text, METRICS_CONTENT_TYPE);
}

// Both callbacks hold the refresher by plain pointer, so it must outlive the server and its
// routes. They share ownership of the cache, which therefore outlasts this call.
void register_metrics_route(httplib::Server& srv, Refresher& refresher) {
  auto cache = std::make_shared<MetricsCache>();
  Refresher* r = &refresher;
  // Prepares the text as soon as data arrives, sparing the next scrape the rendering and
  // compression. The listener's own argument is not enough, since the text needs the build time
  // and duration from the snapshot.
  refresher.on_data([r, cache](const PayloadPtr&) { cache->get(r->last_build()); });
  srv.Get("/metrics", [r, cache](const httplib::Request& req, httplib::Response& res) {
    answer_metrics(*r, *cache, req, res);
  });
}

}  // namespace vireon::refresher
