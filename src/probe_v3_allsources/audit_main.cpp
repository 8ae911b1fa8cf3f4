// vireon-audit: prints the console audit of the hand-written sources. Takes no arguments.
#include <iostream>

#include "probe_v3_allsources/audit.hpp"

int main() {
  vireon::probe_v3_allsources::run_audit(std::cout);
  return 0;
}
