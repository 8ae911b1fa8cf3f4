// vireon-audit: prints the console audit of the hand-written sources. Takes no arguments but --version.
#include <iostream>

#include "collect/audit/audit.hpp"
#include "core/version.hpp"
#include "platform/terminal.hpp"

int main(int argc, char** argv) {
  vireon::platform::use_utf8_console();
  if (vireon::core::asks_version(vireon::platform::utf8_arguments(argc, argv))) {
    std::cout << vireon::core::version_line("vireon-audit");
    return 0;
  }
  vireon::collect::run_audit(std::cout);
  return 0;
}
