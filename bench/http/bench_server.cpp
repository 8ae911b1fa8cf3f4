// The loopback service with two extra routes for load tests: a 300 KB JSON reply that the
// compression layer gzips per request, and the same reply pre-compressed once by its handler.
//   bench-http-server --serve [port]   serve until stopped, print the address
//   bench-http-server                  serve on a free port and run wrk against both replies and GET /
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/compress.hpp"
#include "server/service.hpp"

// Builds a throwaway resource folder, loads the real service with two bench routes added, and
// binds it to loopback before anything listens. With --serve the main thread listens until a
// signal arrives. Otherwise a second thread listens while wrk runs as a child process, once per
// path. Both modes wait for the listener to return before they delete the folder the service was
// configured with.
extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr std::size_t SUMMARY_BYTES = 300 * 1024;
constexpr int WRK_CONNECTIONS = 64;

// A summary-shaped JSON text of about SUMMARY_BYTES: rows of date, agent, model and counts.
std::string summary_json() {
  // The fixed seed gives the same random sequence on each run, so figures from repeated runs of
  // one build compare the same body.
  std::mt19937 rng(42);
  const char* agents[] = {"claude-code", "codex", "opencode", "gemini-cli", "qoder"};
  const char* models[] = {"claude-sonnet-4", "gpt-5", "deepseek-v3", "glm-4.6", "qwen3-coder"};
  std::string out = R"({"kpi_all":{"total":123456789},"matrix":[)";
  // The size is checked before each row, so the text passes SUMMARY_BYTES by less than one row
  // plus the closing text. Month and day cycle separately: row 30 gets month 7 and day 3, and date
  // pairs repeat after 84 rows.
  for (int i = 0; out.size() < SUMMARY_BYTES; ++i) {
    if (i > 0) out += ',';
    out += "{\"date\":\"2025-" + std::to_string(1 + i % 12) + "-" + std::to_string(1 + i % 28) +
           "\",\"agent\":\"" + agents[rng() % 5] + "\",\"model\":\"" + models[rng() % 5] +
           "\",\"inp\":" + std::to_string(rng() % 100000) + ",\"out\":" + std::to_string(rng() % 50000) +
           ",\"cr\":" + std::to_string(rng() % 900000) +
           ",\"cost\":" + std::to_string((rng() % 100000) / 1000.0) + "}";
  }
  out += "],\"agents\":[],\"range\":{}}";
  return out;
}

fs::path make_resources() {
  const fs::path root = fs::temp_directory_path() / ("vr-bench-http-" + std::to_string(::getpid()));
  fs::create_directories(root / "webapp" / "static");
  std::ofstream(root / "webapp" / "static" / "index.html")
      << "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vireon</title></head><body><main "
         "id=\"app\">"
      << std::string(600, ' ') << "</main></body></html>";
  return root;
}

void add_bench_routes(httplib::Server& srv, const vireon::server::ServiceConfig&) {
  // The handlers outlive this call, so each lambda holds a share of the text. It is const, which
  // lets server threads read it at once without a lock.
  auto body = std::make_shared<const std::string>(summary_json());
  auto pre = std::make_shared<const std::string>(vireon::server::gzip_compress(*body));
  std::fprintf(stderr, "summary: %zu bytes, %zu gzipped\n", body->size(), pre->size());
  srv.Get("/api/bench/summary", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(*body, "application/json; charset=utf-8");
  });
  srv.Get("/api/bench/summary-pre", [body, pre](const httplib::Request& req, httplib::Response& res) {
    // The gzipped bytes go out only with their Content-Encoding header; a client that does not
    // accept gzip gets the plain text.
    if (vireon::server::accepts_gzip(req)) {
      res.set_content(*pre, "application/json; charset=utf-8");
      res.set_header("Content-Encoding", "gzip");
    } else {
      res.set_content(*body, "application/json; charset=utf-8");
    }
  });
}

int run_wrk(const std::string& url) {
  std::vector<std::string> args = {"wrk",
                                   "-t4",
                                   "-c" + std::to_string(WRK_CONNECTIONS),
                                   "-d5s",
                                   "--latency",
                                   "-H",
                                   "Accept-Encoding: gzip",
                                   url};
  std::vector<char*> argv;
  // These pointers point into the strings of args, so args must not change until the spawn is
  // done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "wrk", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "wrk not found\n");
    return 1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A wrk that was ended by a signal has no exit code and counts as 1, as does one that could not
  // be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool serve_only = argc > 1 && std::string(argv[1]) == "--serve";
  const fs::path root = make_resources();
  httplib::Server srv;
  vireon::server::load_service(srv, vireon::server::load_config(root, std::nullopt), add_bench_routes);
  // Port 0 lets the system pick a free one. A port argument counts only after --serve.
  const int port = vireon::server::bind_loopback(srv, serve_only && argc > 2 ? std::stoi(argv[2]) : 0);
  if (port < 0) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  if (serve_only) {
    // SIGINT or SIGTERM stops the server, so the resource folder is removed on the way out.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before the waiting thread and the listener start, because new threads inherit the
    // mask. An unblocked signal would end the process by default, before the cleanup.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::thread([&srv, stop] {
      int sig = 0;
      sigwait(&stop, &sig);
      srv.stop();
    }).detach();
    std::printf("%s/\n", base.c_str());
    // Piped output is buffered, so without the flush a script waiting for the address would not
    // see it.
    std::fflush(stdout);
    srv.listen_after_bind();
    fs::remove_all(root);
    return 0;
  }
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int rc = 0;
  for (const char* path : {"/", "/api/bench/summary-pre", "/api/bench/summary"}) {
    std::printf("== GET %s (%d connections)\n", path, WRK_CONNECTIONS);
    // wrk writes to the same stdout, so the heading must leave our buffer first to appear above
    // its figures.
    std::fflush(stdout);
    // Exit codes are combined bit by bit: the result is zero only if all three runs gave zero, and
    // codes 1 and 2 would give 3.
    rc |= run_wrk(base + path);
  }
  srv.stop();
  t.join();
  fs::remove_all(root);
  return rc;
}
