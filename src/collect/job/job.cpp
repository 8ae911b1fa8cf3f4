#include "collect/job/job.hpp"

#include <algorithm>
#include <mutex>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace vireon::collect {

// The environment is read on every call, so a process that changes HOME or APPDATA (the tests do,
// between fixture homes) sees the new folders. The folders are handed out by value: a per-thread
// copy would be a thread-local object with a destructor, and the Windows build's runtime can run
// such destructors after the thread's storage is gone, crashing a scan thread as it ends.
namespace {
// A plain pointer: a thread-local object with a destructor is what the Windows runtime may destroy
// after the thread's storage is gone.
thread_local const LinuxHomeScope* CURRENT_HOME = nullptr;
}  // namespace

LinuxHomeScope::LinuxHomeScope(fs::path home, std::string note_suffix)
    : home_(std::move(home)), note_suffix_(std::move(note_suffix)), outer_(CURRENT_HOME) {
  CURRENT_HOME = this;
}

LinuxHomeScope::~LinuxHomeScope() {
  CURRENT_HOME = outer_;
}

const LinuxHomeScope* linux_home() {
  return CURRENT_HOME;
}

std::string scoped_key(const std::string& key) {
  const LinuxHomeScope* scope = CURRENT_HOME;
  if (scope == nullptr || scope->note_suffix().empty() || key.ends_with(scope->note_suffix())) return key;
  return key + scope->note_suffix();
}

fs::path HOME() {
  if (const LinuxHomeScope* scope = CURRENT_HOME) return scope->home();
  return core::home_dir();
}

// A Linux account has no roaming folder: the path Windows would use, below its home, where no
// Linux tool keeps anything.
fs::path APPDATA() {
  if (const LinuxHomeScope* scope = CURRENT_HOME) return scope->home() / "AppData" / "Roaming";
  return core::appdata_dir();
}

namespace {

fs::path xdg_base(const char* name, const fs::path& fallback) {
  if (CURRENT_HOME != nullptr) return fallback;
  const auto v = core::env(name);
  if (v && !v->empty()) {
    fs::path p = core::env_path(*v);
    if (p.is_absolute()) return p;  // a relative value is to be ignored
  }
  return fallback;
}

}  // namespace

fs::path XDG_CONFIG() {
  return xdg_base("XDG_CONFIG_HOME", HOME() / ".config");
}

fs::path XDG_DATA() {
  return xdg_base("XDG_DATA_HOME", HOME() / ".local" / "share");
}

fs::path CODEX_HOME() {
  if (const LinuxHomeScope* scope = CURRENT_HOME) return scope->home() / ".codex";
  const auto v = core::env("CODEX_HOME");
  if (v && !v->empty()) return core::env_path(*v);
  return HOME() / ".codex";
}

std::vector<fs::path> CLAUDE_ROOTS() {
  std::vector<fs::path> roots;
  const auto add = [&roots](fs::path p) {
    p = p.lexically_normal();
    if (!p.empty() && p.filename().empty()) p = p.parent_path();  // a trailing separator
    p.make_preferred();
    if (std::find(roots.begin(), roots.end(), p) == roots.end()) roots.push_back(std::move(p));
  };
  if (const auto v = CURRENT_HOME != nullptr ? std::nullopt : core::env("CLAUDE_CONFIG_DIR")) {
    for (std::string_view rest = *v; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      const std::string_view part = core::trim(rest.substr(0, comma));
      if (!part.empty()) add(core::env_path(part));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  add(XDG_CONFIG() / "claude");
  add(HOME() / ".claude");
  return roots;
}

namespace skip_notes {
namespace {
std::mutex& notes_lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::string>& notes() {
  static std::map<std::string, std::string> n;
  return n;
}
}  // namespace

void set(const std::string& source_key, std::string reason) {
  const std::string key = scoped_key(source_key);
  std::lock_guard lock(notes_lock());
  notes()[key] = std::move(reason);
}

void erase(const std::string& source_key) {
  const std::string key = scoped_key(source_key);
  std::lock_guard lock(notes_lock());
  notes().erase(key);
}

void erase_containing(std::string_view part) {
  std::lock_guard lock(notes_lock());
  std::erase_if(notes(), [part](const auto& item) { return item.first.find(part) != std::string::npos; });
}

std::map<std::string, std::string> snapshot() {
  std::lock_guard lock(notes_lock());
  return notes();
}

std::optional<std::string> get(const std::string& source_key) {
  const std::string key = scoped_key(source_key);
  std::lock_guard lock(notes_lock());
  auto it = notes().find(key);
  if (it == notes().end()) return std::nullopt;
  return it->second;
}
}  // namespace skip_notes

CacheStats& CACHE_STATS() {
  static CacheStats stats;
  return stats;
}

}  // namespace vireon::collect
