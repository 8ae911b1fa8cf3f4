// bench-registry: times the generic scanners of the registry over a fake home and prints figures
// (never pass/fail).
//
//   bench-registry --home DIR [--workers N]
//
// The home is one that make_corpus wrote with --generic-mb. Runs, each over the generic sources
// found there: a warm-up without the scan cache (fills the page cache), the first build with an
// empty scan cache, a rebuild with nothing changed, and a rebuild after appending to one log,
// which shows how many bytes the log scans handed to the parser.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "collect/cache/scan_cache.hpp"
#include "collect/registry/scan.hpp"
#include "collect/run/sources.hpp"

namespace {

namespace fs = std::filesystem;
namespace collect = vireon::collect;
namespace rg = vireon::collect::registry;
using Clock = std::chrono::steady_clock;

[[noreturn]] void usage(const char* why) {
  std::cerr << "bench-registry: " << why << "\nusage: bench-registry --home DIR [--workers N]\n";
  std::exit(2);
}

struct Run {
  double seconds = 0;
  std::size_t records = 0, errors = 0;
  std::uint64_t parsed = 0;
};

Run run(const std::vector<collect::Job>& jobs, int workers) {
  const std::uint64_t before = rg::parsed_bytes();
  const auto t0 = Clock::now();
  const collect::RunResult r = collect::run_jobs(jobs, workers);
  Run out;
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out.records = r.records.size();
  out.errors = r.errors.size();
  out.parsed = rg::parsed_bytes() - before;
  for (const auto& e : r.errors) std::cerr << "  error: " << e.agent << ": " << e.error << "\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path home;
  int workers = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--home") {
      home = argv[i + 1];
    } else if (flag == "--workers") {
      workers = std::atoi(argv[i + 1]);
    } else {
      usage(("unknown flag " + flag).c_str());
    }
  }
  if (home.empty()) usage("--home is required");
  const fs::path state = fs::temp_directory_path() / fmt::format("vr-bench-registry-{}", ::getpid());
  fs::create_directories(state);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("APPDATA");
  ::setenv("LOCALAPPDATA", state.c_str(), 1);  // a scan cache of its own, empty at the start

  std::vector<collect::Job> jobs;
  std::uint64_t bytes = 0;
  std::size_t files = 0;
  for (const rg::Source& row : rg::SOURCES()) {
    std::vector<collect::Job> one = rg::build_extra_sources({row});
    if (one.empty()) continue;
    const collect::Listing l = rg::list_row(row);
    for (const auto* list : {&l.json, &l.db}) {
      for (const std::string& f : *list) {
        std::error_code ec;
        bytes += fs::file_size(f, ec);
        ++files;
      }
    }
    jobs.push_back(std::move(one.front()));
  }
  std::cout << fmt::format("{} generic sources, {} files, {:.1f} MiB, {} workers\n", jobs.size(), files,
                           static_cast<double>(bytes) / (1 << 20), workers);
  auto show = [&](const char* what, const Run& r, bool rate) {
    std::cout << fmt::format("{:<34} {:9.1f} ms  {:8} records  {:12} bytes parsed", what, r.seconds * 1000,
                             r.records, r.parsed);
    if (rate) std::cout << fmt::format("  {:8.0f} MB/s", static_cast<double>(bytes) / 1e6 / r.seconds);
    if (r.errors > 0) std::cout << fmt::format("  {} errors", r.errors);
    std::cout << "\n";
  };

  collect::scan_cache::set_enabled(false);
  show("warm-up (no scan cache)", run(jobs, workers), true);
  collect::scan_cache::set_enabled(true);
  show("first build (empty scan cache)", run(jobs, workers), true);
  show("rebuild, nothing changed", run(jobs, workers), false);
  // Each source alone comes after the runs over all of them, so those follow runs of the same size
  // as the builds of the program do.
  bool alone_done = false;
  auto each_alone = [&] {
    std::cout << "  one at a time:";
    for (const collect::Job& j : jobs) {
      const Run r = run({j}, 1);
      std::cout << fmt::format(" {} {:.1f} ms,", j.name, r.seconds * 1000);
    }
    std::cout << "\n";
    alone_done = true;
  };
  // Append one session's worth of lines to the first log of the first source that has one.
  for (const rg::Source& row : rg::SOURCES()) {
    if (rg::build_extra_sources({row}).empty()) continue;
    const collect::Listing l = rg::list_row(row);
    if (l.json.empty() || l.json.front().find(".jsonl") == std::string::npos) continue;
    std::string more;
    for (int i = 0; i < 100; ++i) {
      more += fmt::format(
          R"({{"type":"assistant","request_id":"bench-{}-{}","session_id":"bench","model":"glm-4.6",)"
          R"("usage":{{"input_tokens":{},"output_tokens":7}}}})"
          "\n",
          ::getpid(), i, 100 + i);
    }
    const std::uintmax_t was = fs::file_size(l.json.front());
    std::ofstream(l.json.front(), std::ios::app | std::ios::binary) << more;
    std::cout << fmt::format("appended {} bytes to {}\n", more.size(), l.json.front());
    show("rebuild after appending to a log", run(jobs, workers), false);
    show("rebuild, nothing changed", run(jobs, workers), false);
    each_alone();
    fs::resize_file(l.json.front(), was);  // the home as it was
    break;
  }
  if (!alone_done) each_alone();

  std::error_code ec;
  fs::remove_all(state, ec);
  return 0;
}
