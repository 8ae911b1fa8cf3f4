#pragma once
// Debian's Prometheus tools for the metrics tests: where they are, and promtool's verdict on an
// exposition text.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/child_process.hpp"

namespace vireon::refresher::testing {

namespace fs = std::filesystem;

// `name` in a folder of PATH, or nothing.
inline std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path p = fs::path(dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

inline constexpr const char* MISSING_TOOL =
    " is not installed (Debian's package prometheus; scripts/bootstrap.sh installs it)";

struct Verdict {
  std::optional<int> code;
  std::string output;
};

// `promtool check metrics` reads the exposition on its standard input; `folder` holds the files.
inline Verdict promtool_check(const fs::path& promtool, const std::string& text, const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path in = folder / "exposition.txt";
  {
    std::ofstream f(in, std::ios::binary);
    f << text;
  }
  vireon::testing::Child child(
      fs::path("/bin/sh"), {"-c", "exec \"$0\" check metrics < \"$1\" 2>&1", promtool.string(), in.string()},
      nullptr, folder / "promtool.out", folder / "promtool.err");
  Verdict v;
  v.code = child.wait();
  v.output = child.out() + child.err();
  return v;
}

}  // namespace vireon::refresher::testing
