#include "collect/logs/claude_like.hpp"

#include <iterator>

#include <fmt/format.h>

#include "collect/logs/scan_log_common.hpp"

namespace vireon::collect {

void scan_claude_like(ScanResult& into, std::string_view agent, const fs::path& root,
                      std::string_view key_suffix) {
  if (!logscan::is_folder(root)) return;
  const auto files = logscan::walk_files(root, ".jsonl");
  std::vector<R> recs;
  for (const fs::path& f : files) {
    for (const RecordTuple& t : logscan::claude_shape_file(f, agent, key_suffix)) recs.push_back(rec_obj(t));
  }
  // Keys carry the prefix and are never empty, so this folds repeats across all files of the root.
  recs = dedupe_by_key(std::move(recs));
  into.records.insert(into.records.end(), std::make_move_iterator(recs.begin()),
                      std::make_move_iterator(recs.end()));
  if (!files.empty()) into.report.push_back(fmt::format("     ({} 个 jsonl 文件)", files.size()));
}

}  // namespace vireon::collect
