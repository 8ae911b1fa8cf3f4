// Built-in resources of the single-file executable: RCDATA entries listed by an index entry. They
// are unpacked into "Vireon\res-<fingerprint>" in the program's data folder (LOCALAPPDATA, else the
// temporary folder): the fingerprint covers every name and byte, so each build gets its own folder
// and a finished folder is reused. A folder is built under a temporary name and renamed into place
// once complete, so a start that was cut off never leaves a half-filled folder in use; when the
// rename keeps failing, the complete temporary folder is used as it is (the next start renames it
// or builds again). Unpacking a new build removes the folders of earlier ones.
#include "platform/resources.hpp"

#include <windows.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vireon::platform {
namespace fs = std::filesystem;
namespace {

constexpr const char* COMPLETE_MARK = ".complete";
constexpr int PLACE_ATTEMPTS = 5;
constexpr DWORD PLACE_PAUSE_MS = 300;

std::optional<std::string_view> resource_bytes(int id) {
  HMODULE self = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (found == nullptr) return std::nullopt;
  HGLOBAL loaded = LoadResource(self, found);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) return std::nullopt;
  return std::string_view(static_cast<const char*>(data), SizeofResource(self, found));
}

struct Entry {
  int id = 0;
  std::string path;  // relative, '/' separated, UTF-8
  std::string_view bytes;
};

std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

fs::path data_root() {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, static_cast<DWORD>(std::size(buffer)));
  if (n > 0 && n < std::size(buffer)) return fs::path(std::wstring(buffer, n)) / L"Vireon";
  n = GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
  return fs::path(std::wstring(buffer, n)) / L"Vireon";
}

// A path of the index as a relative path that stays inside the folder, else nullopt.
std::optional<fs::path> safe_relative(const std::string& text) {
  if (text.empty() || text.front() == '/' || text.find('\\') != std::string::npos ||
      text.find(':') != std::string::npos)
    return std::nullopt;
  fs::path out;
  std::istringstream parts(text);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    out /= fs::path(std::u8string(part.begin(), part.end()));
  }
  return out;
}

bool write_all(const fs::path& dir, const std::vector<Entry>& entries) {
  std::error_code ec;
  for (const Entry& e : entries) {
    const auto rel = safe_relative(e.path);
    if (!rel) return false;
    const fs::path target = dir / *rel;
    fs::create_directories(target.parent_path(), ec);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(e.bytes.data(), static_cast<std::streamsize>(e.bytes.size()));
    out.close();
    if (!out) return false;
  }
  std::ofstream mark(dir / COMPLETE_MARK, std::ios::binary | std::ios::trunc);
  mark << "ok";
  mark.close();
  return static_cast<bool>(mark);
}

// The folders of earlier builds (an update leaves one behind each time); files still open elsewhere
// stay, and every failure is ignored.
void remove_other_builds(const fs::path& root, const std::string& keep, const std::string& in_use) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("res-", 0) != 0 || name == keep || name == in_use || !it->is_directory(ec)) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

std::optional<fs::path> unpack() {
  const auto index = resource_bytes(RESOURCE_INDEX_ID);
  if (!index) return std::nullopt;
  std::vector<Entry> entries;
  std::uint64_t fingerprint = 0xcbf29ce484222325ULL;
  std::istringstream lines{std::string(*index)};
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto blank = line.find(' ');
    if (blank == std::string::npos) return std::nullopt;
    Entry e;
    e.id = std::stoi(line.substr(0, blank));
    e.path = line.substr(blank + 1);
    const auto bytes = resource_bytes(e.id);
    if (!bytes) return std::nullopt;
    e.bytes = *bytes;
    fingerprint = fnv1a(fnv1a(fingerprint, e.path), e.bytes);
    entries.push_back(std::move(e));
  }
  char name[32];
  wsprintfA(name, "res-%08lx%08lx", static_cast<unsigned long>(fingerprint >> 32),
            static_cast<unsigned long>(fingerprint & 0xFFFFFFFFULL));
  const fs::path root = data_root();
  const fs::path folder = root / name;
  std::error_code ec;
  if (fs::exists(folder / COMPLETE_MARK, ec)) return folder;
  fs::create_directories(root, ec);
  const fs::path building = root / (std::string(name) + ".tmp-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(building, ec);
  if (!write_all(building, entries)) {
    fs::remove_all(building, ec);
    return std::nullopt;
  }
  // Into place. A scanner or an indexer may hold a file of a leftover folder (one without its mark,
  // from a start that was cut off) or of ours for a moment: a few tries, and when the place stays
  // taken, the complete folder built here serves this run as it is.
  for (int attempt = 0; attempt < PLACE_ATTEMPTS; ++attempt) {
    if (attempt > 0) Sleep(PLACE_PAUSE_MS);
    if (fs::exists(folder / COMPLETE_MARK, ec)) {
      // Another start of the same build got there first: its folder is as good as ours.
      fs::remove_all(building, ec);
      remove_other_builds(root, name, {});
      return folder;
    }
    if (fs::exists(folder, ec)) fs::remove_all(folder, ec);
    if (MoveFileExW(building.c_str(), folder.c_str(), 0) != FALSE) {
      remove_other_builds(root, name, {});
      return folder;
    }
  }
  remove_other_builds(root, name, building.filename().string());
  return building;
}

}  // namespace

std::optional<fs::path> unpacked_resources() {
  static std::once_flag once;
  static std::optional<fs::path> folder;
  std::call_once(once, [] {
    try {
      folder = unpack();
    } catch (...) {
      folder.reset();
    }
  });
  return folder;
}

}  // namespace vireon::platform
