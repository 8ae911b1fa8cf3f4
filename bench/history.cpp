// The history's figures: the first fold of N records, a fold with nothing changed (what every
// rebuild pays), one with 1% of the sessions changed and one with 10% of them gone, and the size of
// the file. Figures only.
//   bench-history [records=2000000] [records per session=100] [folder=temporary]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "history/history.hpp"

namespace {

namespace fs = std::filesystem;
using vireon::core::R;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::uintmax_t size_of(const fs::path& file) {
  std::uintmax_t n = 0;
  for (const char* side : {"", "-wal", "-shm"}) {
    fs::path p = file;
    p += side;
    std::error_code ec;
    const auto s = fs::file_size(p, ec);
    if (!ec) n += s;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::atol(argv[1]) : 2'000'000;
  const long per = argc > 2 ? std::atol(argv[2]) : 100;
  const fs::path dir = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "vr-bench-history";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "history.sqlite";

  // Claude Code-like records: a key of a message and a request id, 90 days, a few models, many
  // projects.
  std::vector<R> run;
  run.reserve(static_cast<std::size_t>(total));
  for (long i = 0; i < total; ++i) {
    const long s = i / per;
    R r = vireon::core::make_r(
        s % 3 == 0 ? "codex" : "claude-code", fmt::format("2025-{:02}-{:02}", 1 + s % 3, 1 + s % 28),
        fmt::format("{:08x}-4c1e-4a7b-9d2f-{:012x}", s * 2654435761u % 0xffffffffu, s),
        fmt::format("claude-sonnet-4-{}", s % 7), {1000 + i % 977, 50, 20000 + i % 31, 300, 0}, {},
        fmt::format("msg_01{:022x}:req_011{:021x}", i * 7919, i * 104729));
    r.ts = 1735689600 + i * 3;
    r.project = fmt::format("/home/dev/projects/repo-{}", s % 400);
    run.push_back(std::move(r));
  }
  vireon::history::Store store(file);
  auto t0 = std::chrono::steady_clock::now();
  auto f = store.fold(run, 1000);
  std::printf("first fold of %ld records (%ld sessions): %.2f s\n", total, total / per, seconds_since(t0));
  std::printf("files after the first fold: %.1f MB (%.1f bytes per record; the database alone %.1f MB)\n",
              size_of(file) / 1e6, static_cast<double>(size_of(file)) / static_cast<double>(total),
              static_cast<double>(fs::file_size(file)) / 1e6);

  for (int k = 0; k < 3; ++k) {
    t0 = std::chrono::steady_clock::now();
    f = store.fold(run, 2000 + k);
    std::printf("fold with nothing changed: %.3f s\n", seconds_since(t0));
  }

  for (long i = 0; i < total; i += per * 100) run[static_cast<std::size_t>(i)].out += 1;  // 1% of sessions
  t0 = std::chrono::steady_clock::now();
  f = store.fold(run, 3000);
  std::printf("fold with 1%% of the sessions changed: %.3f s\n", seconds_since(t0));

  std::vector<R> kept(run.begin() + total / 10, run.end());  // the first 10% of sessions gone
  t0 = std::chrono::steady_clock::now();
  f = store.fold(kept, 4000);
  std::printf("fold with 10%% of the sessions gone: %.3f s (%zu records kept)\n", seconds_since(t0),
              f.retained.size());
  t0 = std::chrono::steady_clock::now();
  f = store.fold(kept, 5000);
  std::printf("the next fold, nothing changed: %.3f s (%zu records kept)\n", seconds_since(t0),
              f.retained.size());
  {
    vireon::history::Store fresh(file);
    t0 = std::chrono::steady_clock::now();
    f = fresh.fold(kept, 6000);
    std::printf("the same after a restart (kept records read again): %.3f s\n", seconds_since(t0));
  }
  std::printf("file at the end: %.1f MB\n", size_of(file) / 1e6);
  fs::remove_all(dir);
  return 0;
}
