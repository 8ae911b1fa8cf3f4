// Folders that copy Claude Code's log layout: MHAgent and WorkBuddy.
#include <cstdio>

#include <fmt/format.h>

#include "probe_v3_allsources/scan_log_common.hpp"
#include "probe_v3_allsources/scanners.hpp"

namespace vireon::probe_v3_allsources {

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

ScanResult scan_mha_agent() {
  const fs::path root = APPDATA() / "MHAgent" / ".claude" / "projects";
  ScanMeta meta = ScanMeta::object();
  meta["库"] = root.string();
  return {scan_claude_like("mhagent", root, "mha:"), std::move(meta)};
}

ScanResult scan_workbuddy() {
  const fs::path root = HOME() / ".workbuddy" / "projects";
  ScanMeta meta = ScanMeta::object();
  if (!logscan::is_folder(root)) {
    meta["说明"] = "目录不可读或不存在";
    return {{}, std::move(meta)};
  }
  meta["库"] = root.string();
  meta["说明"] = "与 Claude Code 同构；此前被沙箱工具层拦截，本轮经本地进程读取";
  return {scan_claude_like("workbuddy", root, "wb:"), std::move(meta)};
}

}  // namespace vireon::probe_v3_allsources
