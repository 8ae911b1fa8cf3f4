// Claude Code: ~/.claude/projects/**/*.jsonl, one record per message id across all files.
#include "probe_v3_allsources/scan_log_common.hpp"
#include "probe_v3_allsources/file_pool.hpp"
#include "probe_v3_allsources/scanners.hpp"

namespace vireon::probe_v3_allsources {

std::vector<RecordTuple> claude_file(const fs::path& path) {
  return logscan::claude_shape_file(path, "claude-code", {});
}

ScanResult scan_claude() {
  const auto files = logscan::walk_files(HOME() / ".claude" / "projects", ".jsonl");
  // A message id logged in several files (resumed sessions) counts once: the file read last wins.
  return {dedupe_by_key(file_cached(files, claude_file)), std::nullopt};
}

}  // namespace vireon::probe_v3_allsources
