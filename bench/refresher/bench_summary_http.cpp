// /api/summary under load: the service on loopback with a stored payload of 20,000 matrix rows,
// driven by wrk at 32 connections (gzip, as the page asks; during a rebuild; plain). Prints figures.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "bench/refresher/payload.hpp"
#include "core/clock.hpp"
#include "refresher/aggregate.hpp"
#include "refresher/api.hpp"
#include "server/service.hpp"

namespace {

using namespace vireon;
namespace fs = std::filesystem;

constexpr std::size_t MATRIX_ROWS = 20000;

void run_wrk(int port, const char* label, const char* extra) {
  const std::string cmd = std::string("wrk -t4 -c32 -d10s --latency ") + extra +
                          " http://127.0.0.1:" + std::to_string(port) + "/api/summary 2>&1";
  std::printf("== %s\n$ %s\n", label, cmd.c_str());
  std::fflush(stdout);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    std::printf("wrk could not be started\n");
    return;
  }
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) std::fputs(line, stdout);
  ::pclose(p);
  std::fflush(stdout);
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("vr-bench-summary-" + std::to_string(::getpid()));
  fs::create_directories(root / "static");
  fs::create_directories(root / "state");
  std::ofstream(root / "static" / "index.html") << "<html></html>";

  // A stored snapshot of the wanted size, as a previous run would have left it.
  const refresher::Json payload = bench::stored_payload(MATRIX_ROWS);
  const refresher::DirFn dir = [d = root / "state"] { return d; };
  refresher::save_snapshot(payload, core::cst_iso(core::wall_seconds()), dir);
  std::printf("payload: %zu matrix rows, %.1f MB of JSON\n", payload["matrix"].size(),
              static_cast<double>(refresher::dump_json(payload).size()) / 1e6);

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  refresher::Refresher::Options opts;
  opts.dir = dir;
  refresher::Refresher r(
      [&](const refresher::Refresher::PublishFn&) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
        return payload;
      },
      nullptr, opts);

  httplib::Server srv;
  server::ServiceConfig cfg;
  cfg.root = root;
  cfg.static_dir = root / "static";
  server::load_service(
      srv, cfg, [&](httplib::Server& s, const server::ServiceConfig&) { refresher::register_routes(s, r); });
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  r.start();  // the loop prepares the stored payload's reply forms before the first request
  std::this_thread::sleep_for(std::chrono::seconds(1));
  run_wrk(port, "gzip, idle", "-H 'Accept-Encoding: gzip'");
  r.refresh(true);  // a build that does not end until the run is over
  run_wrk(port, "gzip, during a rebuild", "-H 'Accept-Encoding: gzip'");
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  run_wrk(port, "plain (no Accept-Encoding)", "");

  srv.stop();
  t.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
