// How soon the desktop window shows figures: starts the program on a display, and from the moment
// its window is mapped polls the window's pixels until the headline cards show figures. Prints, per
// start, the times from the start to the window, to its first painted pixel and to the figures,
// and the medians. A figure, never pass/fail. Run it inside an X session, e.g.
//
//   tests/main_gui/run-under-x.sh build/bin/bench-window-first-paint --exe build/bin/vireon --runs 7
//
// The first start finds no last build and builds (the fixture home by default, or --home); the
// later ones find the last build on disk, the state a user meets at every start.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.hpp"
#include "tests/main_gui/x_support.hpp"
#include "tests/support/child_process.hpp"

namespace fs = std::filesystem;
namespace vt = vireon::testing;
using Clock = std::chrono::steady_clock;

namespace {

struct Times {
  double mapped = -1, painted = -1, figures = -1;  // ms since the start; -1 when never seen
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Whether any pixel differs from the window's background colour: the page painted something.
bool painted(const vt::Picture& pic) {
  constexpr unsigned long BG = 0x0B0D10;
  for (int y = 0; y < pic.height; y += 8) {
    for (int x = 0; x < pic.width; x += 8) {
      if (pic.at(x, y) != BG) return true;
    }
  }
  return false;
}

Times one_start(const fs::path& exe, double limit_ms) {
  Times t;
  vt::XView view;
  const auto t0 = Clock::now();
  vt::Child child(exe, {}, nullptr);
  vireon::platform::WindowHandle window = 0;
  while (ms_since(t0) < limit_ms && child.alive()) {
    if (window == 0) {
      const auto found = vireon::platform::find_window("Vireon");
      if (!found || !view.viewable(*found)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      window = *found;
      t.mapped = ms_since(t0);
    }
    const vt::Picture pic = view.picture(window);
    const double at = ms_since(t0);
    if (t.painted < 0 && painted(pic)) t.painted = at;
    if (vt::figures_visible(pic)) {
      t.figures = at;
      break;
    }
  }
  child.kill();
  vt::wait_for([] { return !vireon::platform::find_window("Vireon").has_value(); }, std::chrono::seconds(10));
  return t;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void setenv_path(const char* name, const fs::path& p) {
  ::setenv(name, p.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path exe = "build/bin/vireon";
  fs::path home;
  int runs = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--exe" && i + 1 < argc)
      exe = argv[++i];
    else if (a == "--home" && i + 1 < argc)
      home = argv[++i];
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--exe PATH] [--home FOLDER] [--runs N]\n", argv[0]);
      return 2;
    }
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "no DISPLAY: run this inside an X session (tests/main_gui/run-under-x.sh)\n");
    return 2;
  }
  const fs::path root = fs::temp_directory_path() / ("vr-bench-window-" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const char* d : {"home", "appdata", "local", "tmp", "run"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all);
  if (home.empty()) {
    home = root / "home";
    const fs::path fixtures = fs::path(VIREON_FIXTURES);
    for (const char* src : {"claude", "codex", "workbuddy_ai", "dsh"}) {
      fs::copy(fixtures / src / "home", home, fs::copy_options::recursive | fs::copy_options::skip_existing);
    }
  }
  setenv_path("HOME", home);
  setenv_path("APPDATA", root / "appdata");
  setenv_path("LOCALAPPDATA", root / "local");
  setenv_path("TMPDIR", root / "tmp");
  setenv_path("XDG_RUNTIME_DIR", root / "run");

  std::vector<double> to_window, to_figures, window_to_figures;
  std::printf("%-6s %-16s %12s %12s %12s %16s\n", "start", "data", "window ms", "painted ms", "figures ms",
              "window→figures");
  for (int r = 0; r <= runs; ++r) {
    const Times t = one_start(exe, 60000);
    const bool cold = r == 0;
    std::printf("%-6d %-16s %12.0f %12.0f %12.0f %16.0f\n", r, cold ? "first build" : "last build", t.mapped,
                t.painted, t.figures, t.figures >= 0 && t.mapped >= 0 ? t.figures - t.mapped : -1);
    std::fflush(stdout);
    if (cold || t.figures < 0) continue;
    to_window.push_back(t.mapped);
    to_figures.push_back(t.figures);
    window_to_figures.push_back(t.figures - t.mapped);
  }
  std::printf(
      "median over %zu starts with the last build on disk: window %.0f ms, figures %.0f ms, "
      "window mapped → figures visible %.0f ms\n",
      to_figures.size(), median(to_window), median(to_figures), median(window_to_figures));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
