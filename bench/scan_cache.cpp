// bench-scan-cache: saving and loading a scan cache of many records; prints figures only.
//
//   bench-scan-cache [--records N] [--per-file N]
//
// Fills a store with N records (default 2,000,000) in file entries of --per-file records each
// (default 100), saves it, then reads it back in a fresh process. Each step prints its time and
// how far it raised the process's peak resident memory above what it held before the step.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "collect/cache/scan_cache.hpp"
#include "core/paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = vireon::collect::scan_cache;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double peak_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024;
}

double current_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

int load_phase() {
  const double before = current_mib();
  const auto t0 = Clock::now();
  sc::load();
  const double secs = since(t0);
  const auto st = sc::stats();
  std::cout << fmt::format(
      "load      : {:.3f} s, {} files, {} MB file, peak +{:.0f} MiB (held after: +{:.0f} MiB)\n", secs,
      st.files, st.bytes / 1000000, peak_mib() - before, current_mib() - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long records = 2'000'000, per_file = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--phase") return load_phase();  // the fresh process of the load step
    if (flag == "--records") records = std::stol(argv[i + 1]);
    if (flag == "--per-file") per_file = std::max(1L, std::stol(argv[i + 1]));
  }
  const fs::path dir = vireon::core::temp_dir() / fmt::format("vr-bench-sc-{}", ::getpid());
  fs::create_directories(dir);
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);

  const auto t_fill = Clock::now();
  std::vector<vireon::core::RecordTuple> recs;
  const long files = (records + per_file - 1) / per_file;
  for (long f = 0; f < files; ++f) {
    recs.clear();
    for (long k = 0; k < per_file && f * per_file + k < records; ++k) {
      recs.push_back({"claude-code", "2026-03-14", fmt::format("3f2c9a1e-7b4d-4e21-9c0a-{:012d}", f),
                      "claude-sonnet-4-5", 1200 + k, 3400, 56000, 780, 0,
                      fmt::format("msg_01{:020d}", f * per_file + k)});
    }
    sc::put_file(fmt::format("/home/dev/.claude/projects/-home-dev-app-{}/{:08d}.jsonl", f % 97, f),
                 1'765'000'000'000'000'000 + f, 20'000 + f, static_cast<std::int64_t>(recs.size()), recs,
                 std::nullopt);
  }
  std::cout << fmt::format("fill      : {} records in {} file entries, {:.3f} s\n", records, files,
                           since(t_fill));

  const double before = current_mib();
  const auto t_save = Clock::now();
  const bool ok = sc::save();
  std::cout << fmt::format("save      : {:.3f} s ({}), {} MB file, peak +{:.0f} MiB\n", since(t_save),
                           ok ? "ok" : *sc::LAST_ERROR(), sc::stats().bytes / 1000000,
                           std::max(0.0, peak_mib() - before));
  std::cout << std::flush;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const int rc = std::system(fmt::format("'{}' --phase load", self).c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc == 0 ? 0 : 1;
}
