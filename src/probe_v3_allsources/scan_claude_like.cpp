#include "probe_v3_allsources/scanners.hpp"

namespace vireon::probe_v3_allsources {

std::vector<R> scan_claude_like(std::string_view, const fs::path&, std::string_view) { return {}; }
ScanResult scan_mha_agent() { return {}; }
ScanResult scan_workbuddy() { return {}; }

}  // namespace vireon::probe_v3_allsources
