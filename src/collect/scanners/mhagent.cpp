// MHAgent keeps Claude Code's log layout under its APPDATA folder.
#include "collect/logs/claude_like.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/paths.hpp"

namespace vireon::collect {

ScanResult scan_mha_agent() {
  const fs::path root = APPDATA() / "MHAgent" / ".claude" / "projects";
  ScanMeta meta = ScanMeta::object();
  meta["库"] = core::path_text(root);
  ScanResult res{{}, std::move(meta)};
  scan_claude_like(res, "mhagent", root, "mha:");
  return res;
}

}  // namespace vireon::collect
