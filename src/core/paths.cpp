/*
 * Works out the folders the program uses, from environment variables first and from platform
 * answers or fixed fallbacks after that. The functions ending in _from_env hold the rules and take
 * the variable's value as an argument; their short-named partners read the environment and pass it
 * in. An empty variable counts as not set.
 */
#include "core/paths.hpp"

#include <system_error>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/resources.hpp"

namespace vireon::core {

std::optional<std::string> env(const char* name) {
  return platform::env_var(name);
}

fs::path u8path(std::string_view utf8) {
  // Going through u8string makes the path read the bytes as UTF-8; a plain char string would be
  // read in the system's narrow encoding on Windows.
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_text(const fs::path& path) {
  fs::path shown = path;
  shown.make_preferred();
  const std::u8string text = shown.u8string();
  return std::string(text.begin(), text.end());
}

fs::path env_path(std::string_view value) {
  std::string s(value);
  for (char& c : s) {
    // Where the backslash is an ordinary character, a value such as "a\b" would otherwise stay one
    // name instead of two path parts.
    if (c == '\\') c = '/';
  }
  return u8path(s);
}

fs::path home_dir() {
  if (auto h = env(platform::home_variable()); h && !h->empty()) return env_path(*h);
  if (auto account = platform::account_home()) return *account;
  std::error_code ec;
  return fs::current_path(ec);
}

fs::path appdata_dir_from_env(const std::optional<std::string>& appdata, const fs::path& home) {
  // A set but empty value would name the current folder: it counts as not set.
  if (appdata && !appdata->empty()) return env_path(*appdata);
  return home / "AppData" / "Roaming";
}

fs::path appdata_dir() {
  return appdata_dir_from_env(env("APPDATA"), home_dir());
}

fs::path temp_dir() {
  return platform::temp_dir();
}

std::optional<fs::path> localappdata_dir() {
  auto v = env("LOCALAPPDATA");
  if (!v || v->empty()) return std::nullopt;
  return env_path(*v);
}

fs::path log_dir_from_env(const std::optional<std::string>& localappdata, const fs::path& temp) {
  if (localappdata && !localappdata->empty()) return env_path(*localappdata) / "Vireon";
  return temp / "Vireon";
}

fs::path log_dir() {
  return log_dir_from_env(env("LOCALAPPDATA"), temp_dir());
}

fs::path state_dir_from_env(const std::optional<std::string>& localappdata, const fs::path& home) {
  fs::path dir =
      (localappdata && !localappdata->empty()) ? env_path(*localappdata) / "Vireon" : home / "Vireon";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A creation error counts only when the folder is not there; the fallback is home itself,
  // without "Vireon".
  if (ec && !fs::is_directory(dir)) return home;
  return dir;
}

fs::path state_dir() {
  return state_dir_from_env(env("LOCALAPPDATA"), home_dir());
}

fs::path exe_path() {
  return platform::exe_path();
}

fs::path resource_dir() {
  if (auto r = test_hook("VIREON_RESOURCE_DIR"); r && !r->empty()) return u8path(*r);
  // The single-file build carries its resources inside and unpacks them into a folder of its own.
  if (auto unpacked = platform::unpacked_resources()) return *unpacked;
  return exe_path().parent_path();
}

std::optional<std::string> test_hook(const char* name) {
  // Checked first, so when frozen() holds, the hook variables have no effect and resource_dir goes
  // on to its other choices.
  if (frozen()) return std::nullopt;
  return env(name);
}

}  // namespace vireon::core
