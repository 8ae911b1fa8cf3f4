// bench-refresher-build: the whole dashboard build over a home, through the scan cache, as the
// program runs it: collection, pricing, aggregation, cache save, payload serialisation and its gzip.
// Prints figures only.
//
//   bench-refresher-build --home DIR [--workers N] [--warm N] [--append-mb N] [--cache-dir DIR] [--history
//   on|off]
//
// Runs: one cold build (empty cache; the page cache is warmed first by a cache-less run), N warm
// builds with nothing changed, a build after a restart (the store read back from its file), and
// with --append-mb a build after appending that many megabytes to the largest Claude Code log.
// --append-mb changes the home: give it a copy. The cache file goes to --cache-dir (default: a
// temporary folder, removed at the end).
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
#include "collect/run/sources.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "history/history.hpp"
#include "refresher/build.hpp"
#include "refresher/wiring.hpp"
#include "server/compress.hpp"

namespace {

namespace fs = std::filesystem;
namespace collect = vireon::collect;
namespace refresher = vireon::refresher;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

long peak_rss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct Args {
  fs::path home, cache_dir;
  int workers = 8;
  int warm = 3;
  double append_mb = 0;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "bench-refresher-build: " << why
            << "\nusage: bench-refresher-build --home DIR [--workers N] [--warm N] [--append-mb N] "
               "[--history on|off] "
               "[--cache-dir DIR]\n";
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage("missing value after " + flag);
    const std::string v = argv[++i];
    try {
      if (flag == "--home") {
        a.home = v;
      } else if (flag == "--cache-dir") {
        a.cache_dir = v;
      } else if (flag == "--workers") {
        a.workers = std::stoi(v);
      } else if (flag == "--warm") {
        a.warm = std::stoi(v);
      } else if (flag == "--append-mb") {
        a.append_mb = std::stod(v);
      } else if (flag == "--history") {
        vireon::history::set_enabled(v != "off");
      } else {
        usage("unknown flag " + flag);
      }
    } catch (const std::logic_error&) {
      usage("bad value for " + flag);
    }
  }
  if (a.home.empty() || !fs::is_directory(a.home)) usage("--home must name a folder");
  return a;
}

// One build as the refresher runs it, with the collection and the whole timed apart.
void one_build(const char* label, const refresher::BuildDeps& base) {
  refresher::BuildDeps deps = base;
  double collect_s = 0;
  double save_s = 0;
  double history_s = 0;
  if (deps.history) {
    const auto inner_history = deps.history;
    deps.history = [&, inner_history](const std::vector<vireon::core::R>& records, double now) {
      const auto t = Clock::now();
      auto f = inner_history(records, now);
      history_s = since(t);
      return f;
    };
  }
  const auto inner_run = deps.run_all_sources;
  deps.run_all_sources = [&](int workers, const refresher::ProgressFn* progress) {
    const auto t = Clock::now();
    auto r = inner_run(workers, progress);
    collect_s = since(t);
    return r;
  };
  deps.flush_cache = [&] {
    const auto t = Clock::now();
    auto c = collect::flush_cache();
    save_s = since(t);
    return c;
  };
  const auto t0 = Clock::now();
  const vireon::core::Json payload = refresher::build(deps, nullptr);
  const std::string text = vireon::core::dump_json(payload);
  const std::string gz = vireon::server::gzip_open(text);
  const double total = since(t0);
  const auto& stats = payload["cache_stats"];
  std::cout << fmt::format(
      "{:<22}: build {:.3f} s (collection {:.3f} s, cache save {:.3f} s, history {:.3f} s), payload {} KB, "
      "gzip {} KB, cache hit/miss/verdict {}/{}/{}, peak RSS {:.1f} MiB\n",
      label, total, collect_s, save_s, history_s, text.size() / 1024, gz.size() / 1024, stats["hit"].dump(),
      stats["miss"].dump(), stats["verdict"].dump(), static_cast<double>(peak_rss_kb()) / 1024);
}

fs::path largest_claude_log(const fs::path& home) {
  fs::path best;
  std::uintmax_t size = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home / ".claude" / "projects", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && it->path().extension() == ".jsonl" && it->file_size(ec) > size) {
      size = it->file_size(ec);
      best = it->path();
    }
  }
  return best;
}

// Appends about `mb` megabytes of the log's own complete lines to it.
void append_lines(const fs::path& log, double mb) {
  std::ifstream in(log, std::ios::binary);
  std::string line, block;
  const auto want = static_cast<std::size_t>(mb * 1e6);
  while (block.size() < want && std::getline(in, line)) block += line + "\n";
  std::ofstream(log, std::ios::app | std::ios::binary) << block;
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  const bool own_dir = a.cache_dir.empty();
  const fs::path cache_dir =
      own_dir ? vireon::core::temp_dir() / fmt::format("vr-bench-cache-{}", ::getpid()) : a.cache_dir;
  fs::create_directories(cache_dir);
  ::setenv("HOME", a.home.c_str(), 1);
  ::unsetenv("APPDATA");
  ::setenv("LOCALAPPDATA", cache_dir.c_str(), 1);
  std::cout << fmt::format("home {}, workers {}, cache folder {}\n", a.home.string(), a.workers,
                           (cache_dir / "Vireon").string());

  const refresher::BuildDeps deps = refresher::collection_build_deps(a.workers, vireon::core::CNY_RATE);
  // The page cache first, without the store, so the cold build below reads from memory like the
  // warm ones.
  collect::scan_cache::set_enabled(false);
  one_build("page cache warm-up", deps);
  collect::scan_cache::set_enabled(true);
  fs::remove(cache_dir / "Vireon" / "scan-cache.json");
  collect::scan_cache::testing::restart();

  one_build("cold (empty cache)", deps);
  for (int i = 1; i <= a.warm; ++i) one_build(fmt::format("warm {}", i).c_str(), deps);

  collect::scan_cache::testing::restart();
  const auto t_load = Clock::now();
  collect::scan_cache::load();
  const double load_s = since(t_load);
  const auto st = collect::scan_cache::stats();
  std::cout << fmt::format(
      "restart: cache file {:.1f} MB ({} sources, {} verdicts, {} files, {} records) read in {:.3f} s\n",
      static_cast<double>(st.bytes) / 1e6, st.sources, st.verdicts, st.files, st.records, load_s);
  one_build("after restart", deps);

  if (a.append_mb > 0) {
    const fs::path log = largest_claude_log(a.home);
    if (log.empty()) {
      std::cout << "append: no Claude Code log in this home\n";
    } else {
      append_lines(log, a.append_mb);
      std::cout << fmt::format("append: {} MB to {} (now {:.1f} MB)\n", a.append_mb, log.string(),
                               static_cast<double>(fs::file_size(log)) / 1e6);
      one_build("after append", deps);
    }
  }
  if (own_dir) {
    std::error_code ec;
    fs::remove_all(cache_dir, ec);
  }
  return 0;
}
