#pragma once
// A temporary home for tests: the profile folder (HOME; USERPROFILE on Windows), APPDATA,
// LOCALAPPDATA and the temporary folder (TMPDIR; TMP and TEMP on Windows) point into a fresh folder
// that is removed (and the environment restored) when the object goes away. The variables are set
// inside this process, which on Windows is the only place a program reads them from.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "platform/files.hpp"

namespace vireon::testing {

// Random digits for folder names: process ids come round again quickly (under wine at once), and
// a folder a crashed test left must never be taken for a fresh one.
inline std::string unique_tag() {
  static std::mt19937 gen{std::random_device{}()};
  static std::mutex mu;
  const std::lock_guard lock(mu);
  return std::to_string(gen() % 1000000);
}

// Points this process's temporary folder at `dir` (TMPDIR; TMP and TEMP on Windows), or leaves it to
// the system's when `dir` is nullopt.
inline void set_temp_folder(const std::optional<std::filesystem::path>& dir) {
  std::optional<std::string> value;
  if (dir) {
    const std::u8string t = dir->u8string();
    value = std::string(t.begin(), t.end());
  }
#ifdef _WIN32
  platform::set_env_var("TMP", value);
  platform::set_env_var("TEMP", value);
#else
  platform::set_env_var("TMPDIR", value);
#endif
}

class FixtureHome {
 public:
  FixtureHome() {
    static std::atomic<int> seq{0};
    root_ = std::filesystem::temp_directory_path() / ("vr-home-" + std::to_string(platform::process_id()) +
                                                      "-" + std::to_string(seq++) + "-" + unique_tag());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "appdata");
    std::filesystem::create_directories(root_ / "local");
    std::filesystem::create_directories(root_ / "tmp");
    set(platform::home_variable(), text(root_ / "home"));
    set("APPDATA", text(root_ / "appdata"));
    set("LOCALAPPDATA", text(root_ / "local"));
    // The folders the scanners read beside HOME follow it unless a test points them elsewhere.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "CLAUDE_CONFIG_DIR", "CODEX_HOME"})
      unset(name);
#ifdef _WIN32
    set("TMP", text(root_ / "tmp"));
    set("TEMP", text(root_ / "tmp"));
#else
    set("TMPDIR", text(root_ / "tmp"));
#endif
  }
  ~FixtureHome() {
    for (const auto& [name, old] : saved_) platform::set_env_var(name, old);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FixtureHome(const FixtureHome&) = delete;
  FixtureHome& operator=(const FixtureHome&) = delete;

  std::filesystem::path root() const {
    return root_;
  }
  std::filesystem::path home() const {
    return root_ / "home";
  }
  std::filesystem::path appdata() const {
    return root_ / "appdata";
  }
  std::filesystem::path local() const {
    return root_ / "local";
  }
  std::filesystem::path tmp() const {
    return root_ / "tmp";
  }

  // Sets an environment variable for the life of the fixture.
  void set(const std::string& name, const std::string& value) {
    remember(name);
    platform::set_env_var(name, value);
  }
  void unset(const std::string& name) {
    remember(name);
    platform::set_env_var(name, std::nullopt);
  }

  // A golden text with "{home}" and "{appdata}" filled in as the system shows those paths: the
  // folder and the rest of the path after it ("{home}/.dsh/sessions", up to the end of its string
  // or line) use the system's separator, escaped for a JSON string when `json` is set.
  std::string fill_placeholders(const std::string& text, bool json) const {
#ifdef _WIN32
    const std::string sep = json ? "\\\\" : "\\";
#else
    (void)json;  // '/' needs no escape
    const std::string sep = "/";
#endif
    const std::pair<std::string, std::filesystem::path> keys[] = {{"{home}", home()},
                                                                  {"{appdata}", appdata()}};
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
      const auto* key = std::find_if(std::begin(keys), std::end(keys), [&](const auto& k) {
        return text.compare(i, k.first.size(), k.first) == 0;
      });
      if (key == std::end(keys)) {
        out += text[i++];
        continue;
      }
      std::filesystem::path shown = key->second;
      shown.make_preferred();
      for (const char c : text_of(shown)) {
        if (c == '\\' || c == '/') {
          out += sep;
        } else {
          out += c;
        }
      }
      for (i += key->first.size(); i < text.size() && text[i] != '"' && text[i] != '\n'; ++i) {
        if (text[i] == '/') {
          out += sep;
        } else {
          out += text[i];
        }
      }
    }
    return out;
  }

  // A path as UTF-8 text, the form environment values take.
  static std::string text_of(const std::filesystem::path& p) {
    return text(p);
  }
  static std::string text(const std::filesystem::path& p) {
    const std::u8string t = p.u8string();
    return std::string(t.begin(), t.end());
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
    saved_[name] = platform::env_var(name);
  }

  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vireon::testing
