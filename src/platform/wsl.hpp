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

// Where the listing looks; an empty member means the system's own. Tests point all three at
// stand-ins: the HKCU key holding one subkey per distribution, the program asked which run, and
// the folder standing for the \\wsl.localhost share (homes at <share>\<name>\home\<user>).
struct WslProbe {
  std::string registry_key;        // below HKEY_CURRENT_USER, UTF-8
  std::filesystem::path list_exe;  // answers `--list --running --quiet` as wsl.exe does
  std::filesystem::path share;
};

// The registered distributions, in the registry's order; empty where there is no WSL.
std::vector<WslDistribution> wsl_distributions(const WslProbe& probe = {});

// True where the system can host WSL distributions (Windows): only there is the setting shown.
bool wsl_supported();
// True when at least one distribution is registered; reads the registry only, starts nothing.
bool wsl_installed(const WslProbe& probe = {});

}  // namespace vireon::platform
