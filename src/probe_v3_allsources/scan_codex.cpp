/*
 * Both functions return empty results at once; the path goes unread.
 */
#include "probe_v3_allsources/scanners.hpp"

namespace vireon::probe_v3_allsources {

std::vector<RecordTuple> codex_file(const fs::path&) { return {}; }
ScanResult scan_codex() { return {}; }

}  // namespace vireon::probe_v3_allsources
