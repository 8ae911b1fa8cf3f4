#include "probe_v3_allsources/scanners.hpp"

namespace vireon::probe_v3_allsources {

std::vector<RecordTuple> claude_file(const fs::path&) { return {}; }
ScanResult scan_claude() { return {}; }

}  // namespace vireon::probe_v3_allsources
