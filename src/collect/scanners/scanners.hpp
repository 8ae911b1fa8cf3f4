#pragma once
// The hand-written scanners of the native sources, and the helpers they share.
#include <string>
#include <string_view>
#include <vector>

#include "collect/job/job.hpp"

namespace vireon::collect {

// Session-log scanners.
ScanResult scan_claude();
ScanResult scan_codex();
ScanResult scan_mha_agent();
ScanResult scan_dsh();
ScanResult scan_workbuddy();
ScanResult scan_workbuddy_ai();

// Database scanners.
ScanResult scan_zcode();
ScanResult scan_opencode();
ScanResult scan_hermes();
ScanResult scan_agnes();
ScanResult scan_openclaw_autoclaw();
ScanResult scan_minimax();
ScanResult scan_modex();
ScanResult scan_ccswitch();

// Per-file parsers.
std::vector<RecordTuple> claude_file(const fs::path& path);
std::vector<RecordTuple> codex_file(const fs::path& path);
// The session id of a Codex log's file name: the UUID that ends the name before ".jsonl"
// ("rollout-<time stamp>-<uuid>.jsonl"), else the whole file name.
std::string codex_session(std::string_view file_name);
std::vector<RecordTuple> wbai_file(const fs::path& path);

}  // namespace vireon::collect
