// bench-refresher-devices: what the sync folder adds to a build. Writes N device files of M
// records each into a temporary folder, then times this machine's build (L local records) without
// a sync folder and with it: the device file written, the others read, merged and aggregated.
// Prints figures only.
//
//   bench-refresher-devices [--devices N] [--records M] [--local L] [--runs R]
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "core/files.hpp"
#include "refresher/build.hpp"
#include "sync/device_file.hpp"
#include "sync/exchange.hpp"

namespace {

namespace fs = std::filesystem;
namespace refresher = vireon::refresher;
namespace sync = vireon::sync;
using vireon::core::R;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Records shaped like a heavy user's: a few agents and models, sessions of a few hundred records,
// a year of days, keys of real length.
std::vector<R> corpus(std::size_t n, unsigned seed) {
  static const char* AGENTS[] = {"claude-code", "codex", "opencode", "gemini-cli"};
  static const char* MODELS[] = {"claude-sonnet-4-5", "claude-opus-4-1", "gpt-5-codex", "gemini-2.5-pro"};
  std::mt19937_64 rng(seed);
  std::vector<R> out;
  out.reserve(n);
  const std::int64_t start = 1735689600;  // 2025-01-01
  // Every 300 records open a new session, and the session number then picks the agent, the id and
  // the project, so these stay the same within a session. Records 0 to 299 are session 0 with
  // claude-code, 300 to 599 session 1 with codex.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t session = i / 300;
    R r;
    r.agent = AGENTS[session % 4];
    // The model also moves on every 97 records, so one session uses several: record 0 gets entry
    // 0, record 97 entry 1, and record 300 gets (1 + 3) % 4 = 0.
    r.model = MODELS[(session + i / 97) % 4];
    r.session = fmt::format("{:08x}-{:04x}-4c1e-9a2b-{:012x}", seed, session % 65536, session);
    // One record a minute: the default 500,000 cover about 347 days, so the times stay within
    // 2025.
    r.ts = start + static_cast<std::int64_t>(i) * 60;
    // Month and day come from the index; the day stops at 28, so the date is valid in every month.
    // Record 42,000 gives month 1 + 1 = 2 and day 1 + 30 % 28 = 3, hence 2025-02-03.
    r.date = fmt::format("2025-{:02}-{:02}", 1 + (i / 40000) % 12, 1 + (i / 1400) % 28);
    r.inp = static_cast<std::int64_t>(rng() % 5000);
    r.cw = static_cast<std::int64_t>(rng() % 20000);
    r.cr = static_cast<std::int64_t>(rng() % 200000);
    r.out = static_cast<std::int64_t>(rng() % 3000);
    // The index in the second half keeps keys distinct within one corpus, whatever the generator
    // draws. The draws run in a fixed order, so the same seed gives the same records again.
    r.key = fmt::format("msg_01{:016x}:req_011{:016x}", rng(), i);
    r.project = fmt::format("/home/user/src/project-{}", session % 40);
    out.push_back(std::move(r));
  }
  return out;
}

// Prices every model at one flat rate without a table lookup, so pricing weighs little in the
// build times and is the same with and without the folder.
refresher::Pricing flat_pricing() {
  refresher::Pricing p;
  p.has_price = [](const std::string&) { return true; };
  p.is_plan = [](const std::string&) { return false; };
  p.cost = [](const R& r) -> std::optional<double> { return static_cast<double>(r.total()) * 3e-6; };
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t devices = 10, records = 500000, local = 500000;
  int runs = 3;
  // Flags are read in pairs: an unknown flag is skipped with its value, and a last flag without a
  // value is ignored. A value that is not a number makes std::stoul throw, which ends the program.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::size_t v = std::stoul(argv[i + 1]);
    if (flag == "--devices")
      devices = v;
    else if (flag == "--records")
      records = v;
    else if (flag == "--local")
      local = v;
    else if (flag == "--runs")
      runs = static_cast<int>(v);
  }
  const fs::path folder = fs::temp_directory_path() / fmt::format("vr-bench-sync-{}", ::getpid());
  fs::create_directories(folder);
  std::uint64_t bytes = 0;
  for (std::size_t d = 0; d < devices; ++d) {
    sync::DeviceHeader h;
    // Ids are padded to 16 hex digits and count up from the base, so each device gets a file of
    // its own and none equals the local id of sixteen f's used below.
    h.device_id = fmt::format("{:016x}", 0xabc000 + d);
    h.device_name = fmt::format("machine-{}", d);
    h.written_at = "2025-06-01T12:00:00+08:00";
    // Each device has its own seed, d + 1, which goes into the session ids and drives the keys; by
    // default these are 1 to 10, apart from the local corpus with 99.
    const std::string text = sync::encode_device_file(h, corpus(records, static_cast<unsigned>(d + 1)));
    bytes += text.size();
    vireon::core::write_atomic(folder / (h.device_id + ".vireon"), text, ".vireon-", ".tmp");
  }
  fmt::print("{} device files of {} records: {:.1f} MiB\n", devices, records,
             static_cast<double>(bytes) / (1 << 20));

  const std::vector<R> local_records = corpus(local, 99);
  const auto t_read = Clock::now();
  const sync::ExchangeResult peers = sync::read_peers(folder, "ffffffffffffffff");
  fmt::print("read_peers: {:.0f} ms ({} devices, {} notes)\n", since(t_read) * 1e3, peers.peers.size(),
             peers.notes.size());

  // One exchanger serves all the runs with the folder, so whatever it keeps from one call is there
  // for the next; compare the first run with the later ones.
  auto shared = std::make_shared<sync::Exchanger>();
  // The builds without the folder come first and give the baseline; the difference to the second
  // group is the cost of syncing.
  for (const bool with_sync : {false, true}) {
    refresher::BuildDeps deps;
    // Stands in for the scan by copying the ready corpus. The copy falls inside the timed build,
    // but both groups pay it, so it cancels out in the comparison.
    deps.run_all_sources = [&](int, const refresher::ProgressFn*) {
      refresher::RunResult run;
      run.records = local_records;
      return run;
    };
    deps.pricing = flat_pricing();
    deps.sync_devices = [&, with_sync](const std::vector<R>& recs, double now) {
      refresher::DeviceSync s;
      s.local_id = "ffffffffffffffff";
      s.local_name = "bench";
      // Without the folder only the local id and name are filled in, and `enabled` keeps its
      // default.
      if (!with_sync) return s;
      s.enabled = true;
      const auto t_ex = Clock::now();
      // Its time is printed apart but is also part of the build time printed after it, so the two
      // must not be added.
      sync::ExchangeResult r = shared->run(folder, s.local_id, s.local_name, recs, now);
      fmt::print("  exchange (own file, others read): {:.0f} ms\n", since(t_ex) * 1e3);
      s.local_written = r.written_at;
      s.peers = std::move(r.peers);
      s.notes = std::move(r.notes);
      return s;
    };
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      const refresher::Json payload = refresher::build(deps, nullptr);
      fmt::print("build {} sync folder, run {}: {:.0f} ms ({} matrix rows)\n", with_sync ? "with" : "without",
                 i + 1, since(t0) * 1e3, payload["matrix"].size());
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
