#pragma once
// `vireon-report statusline`: the one line a Claude Code status line shows on every prompt. It
// reads the JSON Claude Code hands the command on standard input, and answers from the last build
// on disk (never a scan, so it stays quick on any home): the model, today's tokens and cost, the
// current 5-hour block and the account limits known. The limits the input carries are kept in the
// history (history/), from where the next build shows them on the page.
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "collect/scanners/scanners.hpp"
#include "core/json.hpp"

namespace vireon::report {

// The limits of a status line's input: Claude Code's `rate_limits` (`five_hour`, `seven_day`:
// `used_percentage`, `resets_at`) and the shape Codex writes (`primary`, `secondary`: `used_percent`,
// `window_minutes`, `resets_at`), with `resets_at` in epoch seconds or milliseconds or ISO 8601.
// Every entry is "claude-code"'s and seen at `now`; a window without a usable percentage is left out.
std::vector<collect::RateLimit> statusline_limits(const core::Json& input, std::int64_t now);

// What the line needs of the last build, read from last-build.json's text without building the
// whole document.
struct StatusFigures {
  bool found = false;  // false: no usable last build
  double today_tokens = 0;
  double today_cost = 0;
  core::Json active = core::Json::array();  // the payload's blocks.active
  core::Json limits = core::Json::array();  // the payload's limits
};
StatusFigures status_figures(const std::string& snapshot_text, const std::string& today);

// The line (no line break) for `input` (the parsed standard input, an object or anything else),
// the figures of the last build, the limits known now (those just received first, then those the
// history kept) and the time.
std::string statusline_text(const core::Json& input, const StatusFigures& figures,
                            const std::vector<collect::RateLimit>& known, std::int64_t now);

// The whole command: reads standard input, prints the line, keeps the limits. 0, or 2 for bad
// arguments.
int statusline_command(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                       std::ostream& err);

}  // namespace vireon::report
