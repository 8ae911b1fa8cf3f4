/*
 * Neither function reads anything: both return empty, whatever path is given.
 */
#include "probe_v3_allsources/scanners.hpp"

namespace vireon::probe_v3_allsources {

std::vector<RecordTuple> wbai_file(const fs::path&) { return {}; }
ScanResult scan_workbuddy_ai() { return {}; }

}  // namespace vireon::probe_v3_allsources
