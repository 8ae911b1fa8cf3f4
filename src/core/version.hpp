#pragma once
// The program's version, as every executable answers `--version`.
#include <string>
#include <string_view>
#include <vector>

namespace vireon::core {

// version.txt of the resource folder: byte-order mark, white space and a leading "v" removed;
// "0.0.0" when it is missing or empty.
std::string program_version();

// True when the arguments (after the program name) ask for the version.
bool asks_version(const std::vector<std::string>& args);

// "<program> <version>\n".
std::string version_line(std::string_view program);

}  // namespace vireon::core
