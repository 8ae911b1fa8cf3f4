// vireon-registry: the source registry's counts (rows, by status, by region) as indented JSON.
#include <iostream>

#include "collect/registry/sources_registry.hpp"

int main() {
  std::cout << vireon::core::dump_json(vireon::collect::registry::stats(), 2) << '\n';
  return 0;
}
