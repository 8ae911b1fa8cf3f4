#pragma once
// The dashboard build over the real collection run, pricing and scan cache.
#include "refresher/build.hpp"

namespace vireon::refresher {

BuildDeps collection_build_deps(int scan_workers, double cny_rate);

// Starts reading scan-cache.json on a thread of its own, so the file is in memory by the time the
// first build's scanners ask for it (they wait for the read to finish, never for more).
void start_loading_scan_cache();

}  // namespace vireon::refresher
