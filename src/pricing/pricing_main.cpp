// vireon-pricing: prints the price index size and the prices of a few well-known models.
#include <iostream>

#include "core/version.hpp"
#include "platform/terminal.hpp"
#include "pricing/pricing.hpp"

int main(int argc, char** argv) {
  vireon::platform::use_utf8_console();
  if (vireon::core::asks_version(vireon::platform::utf8_arguments(argc, argv))) {
    std::cout << vireon::core::version_line("vireon-pricing");
    return 0;
  }
  vireon::pricing::print_self_test(std::cout);
  return 0;
}
