// vireon-pricing: prints the price index size and the prices of a few well-known models.
#include <iostream>

#include "platform/terminal.hpp"
#include "pricing/pricing.hpp"

int main() {
  vireon::platform::use_utf8_console();
  vireon::pricing::print_self_test(std::cout);
  return 0;
}
