#include "core/paths.hpp"

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/env.hpp"
#include "platform/file_mode.hpp"
#include "platform/files.hpp"
#include "platform/read_only.hpp"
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

namespace {

constexpr std::string_view APP_FOLDER = "Vireon";  // below LOCALAPPDATA, and the legacy home folder
constexpr std::string_view XDG_FOLDER = "vireon";

// An XDG_* value the rules let count: set, not empty, an absolute path.
std::optional<fs::path> xdg_value(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  fs::path p = env_path(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Per folder: its XDG variable, its default below the home folder, its name for a fallback.
struct FolderRule {
  const char* variable;
  const char* below_home;
  const char* name;
};
constexpr FolderRule RULES[] = {
    {"XDG_CONFIG_HOME", ".config", "config"},
    {"XDG_STATE_HOME", ".local/state", "state"},
    {"XDG_CACHE_HOME", ".cache", "cache"},
};

const FolderRule& rule(Folder folder) {
  return RULES[static_cast<std::size_t>(folder)];
}

struct Notes {
  std::mutex mu;
  std::set<fs::path> refused;  // each folder is noted once
  std::vector<std::string> pending;
  std::optional<fs::path> private_temp;
};

Notes& notes() {
  static Notes n;
  return n;
}

void note_refusal(const fs::path& dir, const std::string& why, const fs::path& instead) {
  Notes& n = notes();
  std::lock_guard lock(n.mu);
  if (!n.refused.insert(dir).second) return;
  n.pending.push_back("不使用文件夹 " + path_text(dir) + "（" + why + "），本次改用 " +
                      (instead.empty() ? std::string("（无）") : path_text(instead)) +
                      "，其中的文件在退出后不保留");
}

// `dir` made private, or the fallback below the process's private folder when it is refused.
fs::path private_or_fallback(const fs::path& dir, std::string_view fallback_name) {
  const auto refused = platform::make_private_dir(dir);
  if (!refused) return dir;
  const fs::path base = private_temp_dir();
  fs::path instead = base.empty() ? fs::path() : base / std::string(fallback_name);
  if (!instead.empty() && platform::make_private_dir(instead)) instead.clear();
  note_refusal(dir, *refused, instead);
  // With no private folder at all the refused path is still returned; the log still refuses links
  // and files of other accounts in it, and replaced files never follow a link.
  return instead.empty() ? dir : instead;
}

fs::path own_folder(Folder folder) {
  const fs::path dir = folder_from_env(folder, env("LOCALAPPDATA"), env(rule(folder).variable), home_dir());
  return private_or_fallback(dir, rule(folder).name);
}

}  // namespace

fs::path folder_from_env(Folder folder, const std::optional<std::string>& localappdata,
                         const std::optional<std::string>& xdg, const fs::path& home) {
  if (localappdata && !localappdata->empty()) return env_path(*localappdata) / std::string(APP_FOLDER);
  const auto set = xdg_value(xdg);
  const fs::path base = set ? *set : home / rule(folder).below_home;
  return base / std::string(XDG_FOLDER);
}

fs::path config_dir() {
  return own_folder(Folder::config);
}

fs::path state_dir() {
  return own_folder(Folder::state);
}

fs::path cache_dir() {
  return own_folder(Folder::cache);
}

std::optional<fs::path> runtime_dir_from_env(const std::optional<std::string>& xdg_runtime) {
  if (auto base = xdg_value(xdg_runtime)) return *base / std::string(XDG_FOLDER);
  return std::nullopt;
}

std::optional<fs::path> runtime_dir() {
  const auto dir = runtime_dir_from_env(env("XDG_RUNTIME_DIR"));
  if (!dir) return std::nullopt;
  if (auto refused = platform::make_private_dir(*dir)) {
    note_refusal(*dir, *refused, private_temp_dir());
    return std::nullopt;
  }
  return dir;
}

fs::path private_temp_dir() {
  Notes& n = notes();
  std::lock_guard lock(n.mu);
  std::error_code ec;
  const fs::path temp = temp_dir();
  // Made again when something removed it meanwhile or the temporary folder changed.
  if (n.private_temp && n.private_temp->parent_path() == temp && fs::is_directory(*n.private_temp, ec))
    return *n.private_temp;
  n.private_temp.reset();
  const std::string name =
      std::string(PRIVATE_TEMP_PREFIX) + std::to_string(platform::process_id()) + "-XXXXXX";
  std::string reason;
  if (auto made = platform::make_private_folder(temp / name, reason)) n.private_temp = *made;
  return n.private_temp.value_or(fs::path());
}

std::vector<std::string> take_folder_notes() {
  Notes& n = notes();
  std::lock_guard lock(n.mu);
  std::vector<std::string> out;
  out.swap(n.pending);
  return out;
}

std::optional<fs::path> legacy_dir_from_env(const std::optional<std::string>& localappdata,
                                            const fs::path& home) {
  if (localappdata && !localappdata->empty()) return std::nullopt;
  return home / std::string(APP_FOLDER);
}

namespace {

// A file's bytes, for the carry-over's copy (the file helpers build on this unit, so it reads here).
std::optional<std::string> whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

}  // namespace

CarryOver carry_over(const fs::path& old, const fs::path& config, const fs::path& state,
                     const fs::path& cache) {
  CarryOver out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(old, ec)) || ec) return out;
  const std::pair<const char*, const fs::path*> files[] = {
      {"settings.json", &config},
      {"custom-pricing.json", &config},
      {"last-build.json", &state},
      {"scan-cache.json", &cache},
  };
  for (const auto& [name, dir] : files) {
    const fs::path from = old / name;
    const fs::path to = *dir / name;
    std::error_code e;
    if (fs::symlink_status(from, e).type() != fs::file_type::regular) continue;
    if (fs::exists(fs::symlink_status(to, e))) continue;  // the new place's file is newer: kept
    const std::string shown = path_text(from) + " → " + path_text(to);
    fs::rename(from, to, e);
    if (!e) {
      (void)platform::set_file_mode(to, 0600);  // older versions left them readable by everyone
      out.moved.push_back(shown);
      continue;
    }
    // Another file system, or an old folder that cannot be changed: a copy, written like every
    // file of ours, and the old file removed when that is allowed.
    const auto content = whole_file(from);
    const auto failed = content ? platform::replace_file(*dir, to, *content, "carry-", ".tmp")
                                : std::optional<std::string>("cannot read it");
    if (failed) {
      out.problems.push_back(path_text(from) + ": " + *failed);
      continue;
    }
    out.moved.push_back(shown);
    fs::remove(from, e);
  }
  // Only an empty folder goes.
  std::error_code e;
  if (fs::is_empty(old, e) && !e) out.removed_old = fs::remove(old, e) && !e;
  return out;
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
