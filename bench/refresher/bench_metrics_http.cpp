// GET /metrics from the last build: the service on loopback with a stored payload of 20,000 matrix
// rows (8 agents, 10 models). Prints the time to prepare the exposition once, then the latency of
// sequential scrapes (plain and gzip, as Prometheus asks) and a wrk run. Figures only.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/refresher/payload.hpp"
#include "core/clock.hpp"
#include "refresher/aggregate.hpp"
#include "refresher/api.hpp"
#include "refresher/metrics.hpp"
#include "server/service.hpp"

namespace {

using namespace vireon;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MATRIX_ROWS = 20000;
constexpr int SCRAPES = 2000;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void scrapes(int port, const char* label, const httplib::Headers& headers) {
  httplib::Client c("127.0.0.1", port);
  // Keeps the body as received: the byte count of the gzip scrapes is then the compressed size,
  // and the client's unpacking stays out of the latency.
  c.set_decompress(false);
  c.set_keep_alive(true);
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < SCRAPES; ++i) {
    const auto t0 = Clock::now();
    auto res = c.Get("/metrics", headers);
    ms.push_back(ms_since(t0));
    // The first failed scrape ends the series without figures, so a printed median always rests on
    // all the scrapes.
    if (!res || res->status != 200) {
      std::printf("%s: scrape %d failed\n", label, i);
      return;
    }
    bytes = res->body.size();
  }
  // The percentiles are read by position, which needs sorted values: with 2,000 scrapes the median
  // is entry 1000 and the p99 entry 1980.
  std::sort(ms.begin(), ms.end());
  std::printf("%s: %d scrapes of %zu bytes, median %.3f ms, p99 %.3f ms, max %.3f ms\n", label, SCRAPES,
              bytes, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("vr-bench-metrics-" + std::to_string(::getpid()));
  fs::create_directories(root / "static");
  fs::create_directories(root / "state");
  std::ofstream(root / "static" / "index.html") << "<html></html>";

  const refresher::Json payload = bench::stored_payload(MATRIX_ROWS);
  // The same folder function goes to save_snapshot and to the refresher's options, so the
  // refresher looks where the payload was stored. It holds its own copy of the path.
  const refresher::DirFn dir = [d = root / "state"] { return d; };
  // Must come before r.start(), which relies on a payload already being stored.
  refresher::save_snapshot(payload, core::cst_iso(core::wall_seconds()), dir);
  std::printf("payload: %zu matrix rows\n", payload["matrix"].size());

  {
    // The payload is copied into the snapshot before the clock starts, so only the making of the
    // text is timed.
    const refresher::Snapshot snap{std::make_shared<const refresher::Json>(payload), core::cst_iso(0)};
    const auto t0 = Clock::now();
    const std::string text = refresher::metrics_text(snap);
    std::printf("exposition prepared once per build: %.2f ms, %zu bytes\n", ms_since(t0), text.size());
  }

  refresher::Refresher::Options opts;
  opts.dir = dir;
  opts.settings_dir = dir;
  // A build just hands back the same payload, so a rebuild during the run would not change what is
  // scraped. The callback holds a reference, so `payload` must outlive `r`.
  refresher::Refresher r([&](const refresher::Refresher::PublishFn&) { return payload; }, nullptr, opts);
  httplib::Server srv;
  server::ServiceConfig cfg;
  cfg.root = root;
  cfg.static_dir = root / "static";
  server::load_service(
      srv, cfg, [&](httplib::Server& s, const server::ServiceConfig&) { refresher::register_routes(s, r); });
  // Binding here, before the thread starts, gives the port the system chose to this thread;
  // listen_after_bind then blocks its own thread until stop().
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  r.start();  // the loop prepares the stored payload's exposition before the first scrape
  // A fixed wait, as nothing here reports when the preparation is done.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  scrapes(port, "plain", {});
  scrapes(port, "gzip", {{"Accept-Encoding", "gzip"}});
  const std::string cmd =
      "wrk -t2 -c8 -d5s --latency -H 'Accept-Encoding: gzip' http://127.0.0.1:" + std::to_string(port) +
      "/metrics 2>&1";
  std::printf("$ %s\n", cmd.c_str());
  // Shows the command at once even when the output is buffered, as wrk then runs for five seconds.
  std::fflush(stdout);
  // popen starts a shell, so without wrk installed the shell's error message is printed through
  // the 2>&1 and the program goes on.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) std::fputs(line, stdout);
    ::pclose(p);
  }

  // The order matters: the listening thread returns only after stop(), so joining first would wait
  // forever.
  srv.stop();
  t.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
