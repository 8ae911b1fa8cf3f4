// Claude Code: projects/**/*.jsonl under every configuration folder, one record per message id
// across all of them.
#include "collect/cache/cached_scan.hpp"
#include "collect/logs/scan_log_common.hpp"
#include "collect/scanners/scanners.hpp"

namespace vireon::collect {

std::vector<RecordTuple> claude_file(const fs::path& path) {
  return logscan::claude_shape_file(path, "claude-code", {});
}

ScanResult scan_claude() {
  std::vector<fs::path> files;
  for (const fs::path& root : CLAUDE_ROOTS()) {
    for (const char* folder : {"projects", "transcripts"}) {
      auto found = logscan::walk_files(root / folder, ".jsonl");
      files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
  }
  // A message id logged in several files (resumed sessions) counts once: the file read last wins.
  const Block recs =
      combine_blocks("claude-code", file_blocks(files, claude_file),
                     [](const std::vector<Block>& blocks) { return dedupe_by_key(concat_blocks(blocks)); });
  return {*recs, std::nullopt};
}

}  // namespace vireon::collect
