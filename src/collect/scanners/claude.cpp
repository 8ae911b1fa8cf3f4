// Claude Code: ~/.claude/projects/**/*.jsonl, one record per message id across all files.
#include "collect/cache/cached_scan.hpp"
#include "collect/logs/scan_log_common.hpp"
#include "collect/scanners/scanners.hpp"

namespace vireon::collect {

std::vector<RecordTuple> claude_file(const fs::path& path) {
  return logscan::claude_shape_file(path, "claude-code", {});
}

ScanResult scan_claude() {
  const auto files = logscan::walk_files(HOME() / ".claude" / "projects", ".jsonl");
  // A message id logged in several files (resumed sessions) counts once: the file read last wins.
  return {dedupe_by_key(file_cached(files, claude_file)), std::nullopt};
}

}  // namespace vireon::collect
