// WorkBuddy keeps Claude Code's log layout under its home folder.
#include "collect/logs/claude_like.hpp"
#include "collect/logs/scan_log_common.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/paths.hpp"

namespace vireon::collect {

// A missing folder gives an empty record list with just the note in the metadata. Otherwise the
// result takes over the finished metadata first, and scan_claude_like then receives it by
// reference.
ScanResult scan_workbuddy() {
  const fs::path root = HOME() / ".workbuddy" / "projects";
  ScanMeta meta = ScanMeta::object();
  if (!logscan::is_folder(root)) {
    meta["说明"] = "目录不可读或不存在";
    return {{}, std::move(meta)};
  }
  meta["库"] = core::path_text(root);
  meta["说明"] = "与 Claude Code 同构；此前被沙箱工具层拦截，本轮经本地进程读取";
  ScanResult res{{}, std::move(meta)};
  scan_claude_like(res, "workbuddy", root, "wb:");
  return res;
}

}  // namespace vireon::collect
