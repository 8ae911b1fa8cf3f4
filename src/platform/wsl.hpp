#pragma once
// The Linux distributions of the Windows Subsystem for Linux installed for this user, and the home
// folders inside the running ones, as the Windows side reaches them (\\wsl.localhost\<name>\...).
// Nothing here starts a distribution: reading inside a stopped one would start it, so a stopped
// one is listed without homes. Linux has none.
#include <filesystem>
#include <string>
#include <vector>

namespace vireon::platform {

struct WslDistribution {
  std::string name;  // as WSL names it ("Ubuntu-22.04")
  bool running = false;
  // Only for a running one: \\wsl.localhost\<name>\home\<user> for every user folder, and
  // \\wsl.localhost\<name>\root when it can be read.
  std::vector<std::filesystem::path> homes;
};

// The registered distributions, in the registry's order; empty where there is no WSL.
std::vector<WslDistribution> wsl_distributions();

}  // namespace vireon::platform
