#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/startup.hpp"
#include "platform/process.hpp"

// The entry point of Vireon.exe: Windows hands the arguments over as UTF-16, the entry reads UTF-8.
// Background threads are never joined: the process ends with a hard exit once the entry is done.
int wmain(int argc, wchar_t** argv) {
  const std::vector<std::string> args = vireon::platform::utf8_arguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& a : args) pointers.push_back(a.c_str());
  pointers.push_back(nullptr);
  const int code = vireon::shell::run(argc, pointers.data());
  std::fflush(nullptr);
  std::_Exit(code);
}
