#include "collect/registry/listing.hpp"
#include "collect/job/read_failure.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/file_info.hpp"
#include "platform/read_only.hpp"

namespace vireon::collect::registry {

namespace {

thread_local bool cap_flag = false;

void replace_all(std::string& s, std::string_view from, const std::string& to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

bool ends_icase(std::string_view name, std::string_view ext) {
  return name.size() >= ext.size() && core::equals_icase(name.substr(name.size() - ext.size()), ext);
}

bool is_json_name(std::string_view name) {
  return ends_icase(name, ".jsonl") || ends_icase(name, ".ndjson") || ends_icase(name, ".json");
}

bool is_db_name(std::string_view name) {
  return ends_icase(name, ".db") || ends_icase(name, ".sqlite") || ends_icase(name, ".sqlite3");
}

std::optional<platform::FileInfo> info_of(const fs::path& p) {
  return platform::file_info(p);
}

// A listed path is UTF-8 text; it becomes a path only through u8path.
std::optional<platform::FileInfo> info_of(const std::string& text) {
  return platform::file_info(core::u8path(text));
}

// A root as the machine names it: a template with a drive letter ("D:/Trae") is no absolute path
// where there are no drives, and must not be looked for below the current folder.
std::optional<platform::FileInfo> root_info(const fs::path& root) {
  if (!root.is_absolute()) return std::nullopt;
  return info_of(root);
}

// The depth-first walk both listings share: a folder's own files, then each subfolder's tree in
// listing order; SKIP_DIRS and links to folders are never entered. `on_file` sees every file name
// (any extension) and returns false to stop. A tree of more than MAX_WALK_ENTRIES folders stops the
// walk as over the limit too, so a mount loop cannot keep it going.
template <typename OnFile>
void walk(const fs::path& root, OnFile&& on_file) {
  std::vector<std::string> pending{core::path_text(root)};
  std::vector<std::string> subfolders;
  std::size_t folders = 0;
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    if (++folders > MAX_WALK_ENTRIES) {
      cap_flag = true;
      return;
    }
    const auto entries = platform::list_folder(core::u8path(folder));
    if (!entries) {
      check_folder_failure(core::u8path(folder));  // throws unless missing, no folder, or closed to us
      continue;
    }
    if (folder.empty() || folder.back() != fs::path::preferred_separator)
      folder += fs::path::preferred_separator;
    subfolders.clear();
    for (const platform::FolderEntry& entry : *entries) {
      if (entry.kind == platform::EntryKind::link_to_folder) continue;
      std::string path = folder + entry.name;
      if (entry.kind == platform::EntryKind::folder) {
        if (!is_skip_dir(core::lower_ascii(entry.name))) subfolders.push_back(std::move(path));
        continue;
      }
      if (!on_file(entry.name, std::move(path))) return;
    }
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(std::move(*it));
  }
}

}  // namespace

bool cap_get() noexcept {
  return cap_flag;
}

void cap_set(bool on) noexcept {
  cap_flag = on;
}

fs::path reg_path(std::string_view templ) {
  const fs::path home = core::home_dir();
  std::string s(templ);
  std::string localapp;
  if (auto v = core::env("LOCALAPPDATA"); v && !v->empty()) {
    localapp = *v;
  } else {
    localapp = core::path_text(home / "AppData" / "Local");
  }
  replace_all(s, "{home}", core::path_text(home));
  replace_all(s, "{appdata}", core::path_text(core::appdata_dir()));
  replace_all(s, "{localappdata}", localapp);
  replace_all(s, "{xdg_data}", core::path_text(home / ".local" / "share"));
  replace_all(s, "{xdg_config}", core::path_text(home / ".config"));
  if constexpr (fs::path::preferred_separator != '/') std::replace(s.begin(), s.end(), '/', '\\');
  return core::u8path(s);
}

bool Seen::insert(const fs::path& path) {
  return set_.insert(real_path(core::path_text(path))).second;
}

std::vector<std::string> reg_files(const fs::path& root, Seen& seen) {
  std::vector<std::string> out;
  const auto info = info_of(root);
  if (!info) return out;
  if (info->kind == platform::FileKind::regular) {
    if (is_json_name(core::path_text(root.filename())) && seen.insert(root))
      out.push_back(core::path_text(root));
    return out;
  }
  if (info->kind != platform::FileKind::directory) return out;
  std::size_t names = 0;
  walk(root, [&](const std::string& name, std::string&& path) {
    if (++names > MAX_WALK_ENTRIES) {
      cap_flag = true;
      return false;
    }
    if (!is_json_name(name) || !seen.insert(core::u8path(path))) return true;
    out.push_back(std::move(path));
    if (out.size() >= MAX_REG_FILES) {
      cap_flag = true;  // a root with exactly MAX_REG_FILES files is already over the limit
      return false;
    }
    return true;
  });
  return out;
}

std::vector<std::string> reg_dbs(const fs::path& root, Seen& seen, std::size_t cap) {
  std::vector<std::string> out;
  const auto info = info_of(root);
  if (!info) return out;
  if (info->kind == platform::FileKind::regular) {
    if (is_db_name(core::path_text(root.filename())) && seen.insert(root))
      out.push_back(core::path_text(root));
    return out;
  }
  if (info->kind != platform::FileKind::directory) return out;
  struct Found {
    std::string path;
    std::int64_t size;
  };
  std::vector<Found> found;
  std::size_t names = 0;
  walk(root, [&](const std::string& name, std::string&& path) {
    if (++names > MAX_WALK_ENTRIES) {
      cap_flag = true;
      return false;
    }
    if (!is_db_name(name)) return true;
    const auto fi = info_of(path);
    if (!fi || fi->kind != platform::FileKind::regular || fi->size == 0) return true;
    const auto size = static_cast<std::int64_t>(fi->size);
    if (size > MAX_DB_BYTES) {
      cap_flag = true;
      return true;
    }
    if (!seen.insert(core::u8path(path))) return true;
    found.push_back({std::move(path), size});
    if (found.size() > cap) {
      cap_flag = true;
      return false;
    }
    return true;
  });
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.size > b.size; });
  for (Found& f : found) {
    if (out.size() >= cap) break;
    if (!info_of(f.path)) continue;  // vanished since it was listed
    out.push_back(std::move(f.path));
  }
  return out;
}

Listing list_row(const Source& row) {
  cap_flag = false;
  Listing listing;
  Seen logs, dbs;
  std::unordered_set<std::string> roots;
  for (const std::string& templ : row.paths) {
    const fs::path root = reg_path(templ);
    if (!root_info(root)) continue;
    if (!roots.insert(real_path(core::path_text(root))).second) continue;
    for (std::string& f : reg_files(root, logs)) listing.json.push_back(std::move(f));
    for (std::string& f : reg_dbs(root, dbs)) listing.db.push_back(std::move(f));
  }
  listing.limited = cap_flag;
  cap_flag = false;
  return listing;
}

bool any_path_exists(const Source& row) {
  return std::any_of(row.paths.begin(), row.paths.end(),
                     [](const std::string& t) { return root_info(reg_path(t)).has_value(); });
}

}  // namespace vireon::collect::registry
