#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/startup.hpp"
#include "platform/terminal.hpp"

// Background threads are never joined: the process ends with a hard exit once the entry is done.
int main(int argc, char** argv) {
  // The arguments as UTF-8 (on Windows `argv` holds them in the legacy code page).
  const std::vector<std::string> args = vireon::platform::utf8_arguments(argc, argv);
  std::vector<const char*> pointers{argc > 0 ? argv[0] : ""};
  for (const std::string& a : args) pointers.push_back(a.c_str());
  pointers.push_back(nullptr);
  const int code = vireon::shell::run(static_cast<int>(args.size() + 1), pointers.data());
  std::fflush(nullptr);
  std::_Exit(code);
}
