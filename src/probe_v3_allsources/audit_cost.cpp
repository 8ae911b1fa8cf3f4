#include "probe_v3_allsources/audit.hpp"

namespace vireon::probe_v3_allsources {

// Without a price index there is nothing to estimate.
void print_cost_section(std::ostream& out, const std::vector<R>& merged) {
  (void)merged;
  out << "  ⚠️ 缺少 pricing，跳过成本估算\n";
}

}  // namespace vireon::probe_v3_allsources
