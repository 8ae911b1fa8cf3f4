/*
 * Touches no file or database and returns an empty result.
 */
#include "probe_v3_allsources/scanners.hpp"

namespace vireon::probe_v3_allsources {

ScanResult scan_ccswitch() { return {}; }

}  // namespace vireon::probe_v3_allsources
