#pragma once
// Folders that copy Claude Code's log layout (MHAgent, WorkBuddy): every *.jsonl file under a root
// read as Claude Code's, the records keyed with a per-source prefix.
#include <string_view>
#include <vector>

#include "collect/job/job.hpp"

namespace vireon::collect {

// Adds the folder's records to `into`, and a report line with the number of files when it has any.
void scan_claude_like(ScanResult& into, std::string_view agent, const fs::path& root,
                      std::string_view key_suffix = {});

}  // namespace vireon::collect
