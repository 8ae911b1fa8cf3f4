#pragma once
// vireon-report's whole run: arguments, the payload (a fresh build or the last one on disk), the
// chosen view and format. Exit codes: 0, 1 for a failed scan (or a missing snapshot), 2 for bad
// arguments.
#include <ostream>
#include <string>
#include <vector>

namespace vireon::report {

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vireon::report
