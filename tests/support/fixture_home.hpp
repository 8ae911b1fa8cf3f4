#pragma once
// A temporary home for tests: HOME, APPDATA, LOCALAPPDATA and TMPDIR point into a fresh folder that
// is removed (and the environment restored) when the object goes away.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vireon::testing {

class FixtureHome {
 public:
  FixtureHome() {
    static std::atomic<int> seq{0};
    root_ = std::filesystem::temp_directory_path() /
            ("vr-home-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "appdata");
    std::filesystem::create_directories(root_ / "local");
    std::filesystem::create_directories(root_ / "tmp");
    set("HOME", (root_ / "home").string());
    set("APPDATA", (root_ / "appdata").string());
    set("LOCALAPPDATA", (root_ / "local").string());
    set("TMPDIR", (root_ / "tmp").string());
  }
  ~FixtureHome() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FixtureHome(const FixtureHome&) = delete;
  FixtureHome& operator=(const FixtureHome&) = delete;

  std::filesystem::path root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path appdata() const { return root_ / "appdata"; }
  std::filesystem::path local() const { return root_ / "local"; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }

  // Sets an environment variable for the life of the fixture.
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

  // Writes `content` to `path` (relative paths are under home()), creating parent folders.
  std::filesystem::path write(const std::filesystem::path& path, std::string_view content) const {
    const std::filesystem::path p = path.is_absolute() ? path : home() / path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }

  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vireon::testing
