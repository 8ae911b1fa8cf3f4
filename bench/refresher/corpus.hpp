#pragma once
// Synthetic usage records for the refresher benchmarks: a spread of dates, agents, models and
// sessions close to what a heavy user's machine gives.
#include <cstdint>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace vireon::bench {

// `count` records falling into about `cells` distinct matrix cells. `clustered` gives them in runs
// of one session, the way scanners read them from session logs; otherwise every record lands in a
// random cell (the worst case for the aggregation's lookups).
inline std::vector<core::R> make_records(std::size_t count, std::size_t cells, bool clustered = false) {
  static const char* AGENTS[] = {"claude-code", "codex", "opencode", "hermes",
                                 "workbuddy",   "dsh",   "zcode",    "agnes"};
  static const char* MODELS[] = {
      "claude-sonnet-4-20250514", "claude-opus-4-1-20250805", "gpt-5",   "gpt-4o",  "deepseek-chat",
      "qwen3-coder-plus",         "sn-deepseek-v4-pro",       "glm-4.6", "kimi-k2", "some-unpriced-model"};
  std::vector<std::string> sessions;
  const std::size_t per_key = cells / (8 * 10) + 1;
  for (std::size_t i = 0; i < per_key; ++i)
    sessions.push_back("sess-" + std::to_string(100000 + i) + "-tail-of-id");
  std::vector<core::R> out;
  out.reserve(count);
  std::uint64_t x = 88172645463325252ull;
  std::size_t cell = 0, run = 0;
  for (std::size_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (!clustered || run == 0) {
      cell = x % cells;
      run = 1 + (x >> 40) % 60;
    }
    --run;
    core::R r;
    r.agent = AGENTS[cell % 8];
    r.model = MODELS[(cell / 8) % 10];
    const std::size_t s = (cell / 80) % sessions.size();
    r.session = sessions[s];
    r.date = "2025-" + std::string((s % 12) < 9 ? "0" : "") + std::to_string(s % 12 + 1) + "-" +
             std::to_string(10 + s % 18);
    r.inp = static_cast<std::int64_t>(x % 5000);
    r.cw = static_cast<std::int64_t>((x >> 8) % 2000);
    r.cr = static_cast<std::int64_t>((x >> 16) % 50000);
    r.out = static_cast<std::int64_t>((x >> 24) % 3000);
    r.think = static_cast<std::int64_t>((x >> 32) % 500);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vireon::bench
