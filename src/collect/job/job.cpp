#include "collect/job/job.hpp"

#include <mutex>

#include "core/paths.hpp"

namespace vireon::collect {

// The environment is read on every call, so a process that changes HOME or APPDATA (the tests do,
// between fixture homes) sees the new folders. The folders are handed out by value: a per-thread
// copy would be a thread-local object with a destructor, and the Windows build's runtime can run
// such destructors after the thread's storage is gone, crashing a scan thread as it ends.
fs::path HOME() {
  return core::home_dir();
}

fs::path APPDATA() {
  return core::appdata_dir();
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
  std::lock_guard lock(notes_lock());
  notes()[source_key] = std::move(reason);
}

void erase(const std::string& source_key) {
  std::lock_guard lock(notes_lock());
  notes().erase(source_key);
}

std::map<std::string, std::string> snapshot() {
  std::lock_guard lock(notes_lock());
  return notes();
}

std::optional<std::string> get(const std::string& source_key) {
  std::lock_guard lock(notes_lock());
  auto it = notes().find(source_key);
  if (it == notes().end()) return std::nullopt;
  return it->second;
}
}  // namespace skip_notes

CacheStats& CACHE_STATS() {
  static CacheStats stats;
  return stats;
}

}  // namespace vireon::collect
