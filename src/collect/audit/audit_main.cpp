// vireon-audit: prints the console audit of the hand-written sources. Takes no arguments.
#include <iostream>

#include "collect/audit/audit.hpp"
#include "platform/terminal.hpp"

int main() {
  vireon::platform::use_utf8_console();
  vireon::collect::run_audit(std::cout);
  return 0;
}
