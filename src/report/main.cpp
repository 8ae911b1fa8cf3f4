// vireon-report: the dashboard's numbers in the terminal and in scripts.
#include <iostream>
#include <string>
#include <vector>

#include "platform/terminal.hpp"
#include "report/run.hpp"

int main(int argc, char** argv) {
  vireon::platform::use_utf8_console();
  const std::vector<std::string> args = vireon::platform::utf8_arguments(argc, argv);
  return vireon::report::run(args, std::cout, std::cerr);
}
