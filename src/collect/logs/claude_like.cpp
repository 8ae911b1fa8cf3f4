#include "collect/logs/claude_like.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "collect/logs/scan_log_common.hpp"

namespace vireon::collect {

std::vector<R> scan_claude_like(std::string_view agent, const fs::path& root, std::string_view key_suffix) {
  if (!logscan::is_folder(root)) return {};
  const auto files = logscan::walk_files(root, ".jsonl");
  std::vector<R> recs;
  for (const fs::path& f : files) {
    for (const RecordTuple& t : logscan::claude_shape_file(f, agent, key_suffix)) recs.push_back(rec_obj(t));
  }
  // Keys carry the prefix and are never empty, so this folds repeats across all files of the root.
  recs = dedupe_by_key(std::move(recs));
  if (!files.empty()) {
    // One write of the whole line, so concurrent scanners never interleave inside it.
    const std::string line = fmt::format("     ({} 个 jsonl 文件)\n", files.size());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return recs;
}

}  // namespace vireon::collect
