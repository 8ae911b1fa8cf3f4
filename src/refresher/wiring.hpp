#pragma once
// The dashboard build over the real collection run, pricing and scan cache.
#include "refresher/build.hpp"

namespace vireon::refresher {

BuildDeps collection_build_deps(int scan_workers, double cny_rate);

}  // namespace vireon::refresher
