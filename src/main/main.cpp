#include <cstdio>
#include <cstdlib>

#include "main/startup.hpp"

// Background threads are never joined: the process ends with a hard exit once the entry is done.
int main(int argc, char** argv) {
  const int code = vireon::shell::run(argc, argv);
  std::fflush(nullptr);
  std::_Exit(code);
}
