// vireon-audit: prints the console audit of the hand-written sources. Takes no arguments.
#include <iostream>

#include "collect/audit/audit.hpp"

int main() {
  vireon::collect::run_audit(std::cout);
  return 0;
}
