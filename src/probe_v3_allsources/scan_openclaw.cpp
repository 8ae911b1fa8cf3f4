/*
 * Reads nothing from disk and hands back an empty result.
 */
#include "probe_v3_allsources/scanners.hpp"

namespace vireon::probe_v3_allsources {

ScanResult scan_openclaw_autoclaw() { return {}; }

}  // namespace vireon::probe_v3_allsources
