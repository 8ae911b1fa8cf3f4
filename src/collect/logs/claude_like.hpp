#pragma once
// Folders that copy Claude Code's log layout (MHAgent, WorkBuddy): every *.jsonl file under a root
// read as Claude Code's, the records keyed with a per-source prefix.
#include <string_view>
#include <vector>

#include "collect/run/job.hpp"

namespace vireon::collect {

std::vector<R> scan_claude_like(std::string_view agent, const fs::path& root, std::string_view key_suffix = {});

}  // namespace vireon::collect
