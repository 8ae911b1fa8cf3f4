#pragma once
// The hand-written scanners of the native sources, and the helpers they share.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collect/cache/cached_scan.hpp"
#include "collect/job/job.hpp"

namespace vireon::collect {

// Session-log scanners.
ScanResult scan_claude();
ScanResult scan_codex();
ScanResult scan_mha_agent();
ScanResult scan_dsh();
ScanResult scan_workbuddy();
ScanResult scan_workbuddy_ai();
ScanResult scan_gemini();
ScanResult scan_cline();

// Database scanners.
ScanResult scan_zcode();
ScanResult scan_opencode();
ScanResult scan_kilo();
ScanResult scan_hermes();
ScanResult scan_agnes();
ScanResult scan_openclaw_autoclaw();
ScanResult scan_minimax();
ScanResult scan_modex();
ScanResult scan_ccswitch();

// Per-file parsers.
std::vector<RecordTuple> claude_file(const fs::path& path);
// The same as a resumable parse (see file_blocks): a log that grew is read on from the end of its
// last complete line once its stored prefix hash holds, and whole when it does not.
FileParse claude_file_resumed(const fs::path& path, std::int64_t size, const scan_cache::FileEntry* grown);
// One tuple per turn (a token_count event whose running totals moved); the key is
// "<thread>\t<parent thread>\t<running totals>" until codex_family_turns resolves it.
std::vector<RecordTuple> codex_file(const fs::path& path);
// The same as a resumable parse: a grown log carries on from its last complete line with the
// thread, the model in force, the running totals and the turns it had reached.
FileParse codex_file_resumed(const fs::path& path, std::int64_t size, const scan_cache::FileEntry* grown);
// The turns of all Codex files with every turn counted once per thread family (a fork's replay of
// its parent's events dropped, a file kept under both roots read once); keys become
// "<thread>:<running totals>".
std::vector<R> codex_family_turns(std::vector<R> recs);
// Where Codex keeps its logs: CODEX_HOME()/sessions, then CODEX_HOME()/archived_sessions.
std::vector<fs::path> codex_roots();
// The session id of a Codex log's file name: the UUID that ends the name before ".jsonl"
// ("rollout-<time stamp>-<uuid>.jsonl"), else the whole file name.
std::string codex_session(std::string_view file_name);
// One window of the account's rate limits as a tool last reported it.
struct RateLimit {
  std::string agent;                // "codex"
  std::string window;               // "5h", "weekly" or "<n>m"
  std::int64_t window_minutes = 0;  // 0 when the tool did not say
  double used_percent = 0;
  std::int64_t resets_at = 0;  // epoch seconds; 0 unknown
  std::int64_t seen_at = 0;    // the time of the line that reported it, epoch seconds; 0 unknown
  bool operator==(const RateLimit&) const = default;
};
// The last report of each window in one Codex log (token_count events, with or without `info`).
std::vector<RateLimit> codex_file_limits(const fs::path& path);
// The latest report of each window across Codex's logs, read afresh on every call from the newest
// files only (never from the scan cache), in window order: 5h, weekly, then the others by length.
std::vector<RateLimit> codex_limits();
std::vector<RecordTuple> wbai_file(const fs::path& path);
// A Cline-style task's ui_messages.json: one tuple per api_req_started entry with usage.
std::vector<RecordTuple> cline_task_file(const fs::path& path, std::string_view agent);
// A Gemini CLI chat log (.json document or .jsonl lines): one tuple per reply with tokens.
std::vector<RecordTuple> gemini_file(const fs::path& path);

}  // namespace vireon::collect
