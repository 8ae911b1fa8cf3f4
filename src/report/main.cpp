// vireon-report: the dashboard's numbers in the terminal and in scripts.
#include <iostream>
#include <string>
#include <vector>

#include "report/run.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return vireon::report::run(args, std::cout, std::cerr);
}
