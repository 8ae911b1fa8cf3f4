// vireon-pricing: prints the price index size and the prices of a few well-known models.
#include <iostream>

#include "pricing/pricing.hpp"

int main() {
  vireon::pricing::print_self_test(std::cout);
  return 0;
}
