// Figures, not a test: how long the price index takes to build from a snapshot of about twelve
// thousand models, and how long pricing a million records takes with a realistic mix of exact,
// short-name and prefix hits and misses.
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pricing/pricing.hpp"

namespace fs = std::filesystem;
using namespace vireon::pricing;

namespace {

constexpr int MODELS = 12'000;
constexpr int RECORDS = 1'000'000;
constexpr int BUILD_RUNS = 7;

std::string gzip(const std::string& text) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib");
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Half the names carry a provider path, as aggregator catalogues do.
std::string model_name(int i) {
  static const char* FAMILIES[] = {"claude", "gpt",   "gemini",  "deepseek", "qwen",
                                   "glm",    "llama", "mistral", "kimi"};
  std::string n = fmt::format("{}-{}.{}-v{}", FAMILIES[i % 9], i / 90, i % 10, i / 9 % 10);
  if (i % 2) n = fmt::format("provider-{}/{}", i % 37, n);
  return n;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("vr-bench-pricing-{}", ::getpid());
  fs::create_directories(dir);
  std::string json = "{";
  for (int i = 0; i < MODELS; ++i) {
    if (i) json += ',';
    json += fmt::format(R"("{}":[{:.3e},{:.3e},0,{:.3e}])", model_name(i), 1e-7 * (i % 50 + 1),
                        4e-7 * (i % 50 + 1), 1e-8 * (i % 50 + 1));
  }
  json += "}";
  { std::ofstream(dir / "pricing-bundled.json.gz", std::ios::binary) << gzip(json); }
  SourcePaths paths{dir / "no-cache", dir / "no-db" / "cc-switch.db", dir, std::nullopt};

  std::vector<double> runs;
  PriceIndex index;
  for (int r = 0; r < BUILD_RUNS; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    index = build_index(paths);
    runs.push_back(ms_since(t0));
  }
  std::sort(runs.begin(), runs.end());
  fmt::print(
      "index build: {} snapshot models -> {} index names, {:.1f} KiB gzip: median {:.2f} ms (min {:.2f}, max "
      "{:.2f})\n",
      MODELS, index.names.size(), static_cast<double>(fs::file_size(dir / "pricing-bundled.json.gz")) / 1024,
      runs[runs.size() / 2], runs.front(), runs.back());

  // The record mix: 50% exact names, 20% provider paths found by short name, 20% dated variants
  // found by prefix, 10% unknown models; a few hundred distinct names, as on a real machine.
  std::mt19937 rng(42);
  std::vector<std::string> pool;
  for (int i = 0; i < 250; ++i) pool.push_back(model_name(i * 47 % MODELS));
  for (int i = 0; i < 100; ++i)
    pool.push_back("router-" + std::to_string(i) + "/" + model_name(i * 2 * 31 % MODELS));
  for (int i = 0; i < 100; ++i) pool.push_back(model_name(i * 2 * 53 % MODELS) + "-20250514");
  for (int i = 0; i < 50; ++i) pool.push_back("local-finetune-" + std::to_string(i));
  std::vector<const std::string*> records;
  records.reserve(RECORDS);
  std::uniform_int_distribution<int> pick(0, 99);
  for (int i = 0; i < RECORDS; ++i) {
    const int k = pick(rng);
    std::size_t at = k < 50   ? rng() % 250
                     : k < 70 ? 250 + rng() % 100
                     : k < 90 ? 350 + rng() % 100
                              : 450 + rng() % 50;
    records.push_back(&pool[at]);
  }

  Pricer pricer([&]() -> const PriceIndex& { return index; });
  const auto t0 = std::chrono::steady_clock::now();
  double total = 0;
  for (const std::string* m : records) {
    if (auto c = pricer.cost(*m, 1200, 300, 5000, 400)) total += *c;
  }
  const double price_ms = ms_since(t0);
  const Stats s = pricer.stats();
  fmt::print(
      "pricing: {} records, {} distinct names: {:.2f} ms ({:.0f} ns/record), hit rate {}, cost ${:.2f}\n",
      RECORDS, pool.size(), price_ms, price_ms * 1e6 / RECORDS, s.rate, total);

  // What the memo saves: every distinct name looked up afresh.
  const auto t1 = std::chrono::steady_clock::now();
  int found = 0;
  for (const std::string& m : pool) found += lookup_in(index, m).has_value();
  const double walk_ms = ms_since(t1);
  fmt::print("uncached lookups: {} distinct names ({} found): {:.2f} ms, {:.1f} us/name\n", pool.size(),
             found, walk_ms, walk_ms * 1000 / static_cast<double>(pool.size()));

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
