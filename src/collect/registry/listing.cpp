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

namespace {

// Editors that keep extension storage in a folder of their own name under the application data
// folder, the same on every system; a template under the first is looked for under each.
constexpr std::string_view EDITOR_FOLDERS[] = {"Code", "Code - Insiders", "VSCodium", "Cursor", "Windsurf"};
constexpr bool ON_WINDOWS = fs::path::preferred_separator != '/';

// Whether the templates take their Windows meanings: on Windows, unless a Linux home is being read
// (LinuxHomeScope), whose folders are named as on Linux.
bool windows_layout() {
  return ON_WINDOWS && linux_home() == nullptr;
}

// A variable of this machine's account; a Linux home read from here has none of them.
std::optional<std::string> set_env(const char* name) {
  if (linux_home() != nullptr) return std::nullopt;
  auto v = core::env(name);
  if (!v || v->empty()) return std::nullopt;
  return core::path_text(core::env_path(*v));
}

// The editor folder a template names right after "{appdata}/", or "" when it names none.
std::string_view editor_of(std::string_view templ) {
  constexpr std::string_view P = "{appdata}/";
  if (templ.substr(0, P.size()) != P) return {};
  const std::string_view rest = templ.substr(P.size());
  const std::string_view first = rest.substr(0, rest.find('/'));
  for (const std::string_view e : EDITOR_FOLDERS) {
    if (first == e) return e;
  }
  return {};
}

// The templates one template stands for: an editor's folder under "{appdata}" stands for every
// editor's when it is the first editor's.
std::vector<std::string> variants(std::string_view templ) {
  std::vector<std::string> out{std::string(templ)};
  if (editor_of(templ) != EDITOR_FOLDERS[0]) return out;
  const std::string rest(templ.substr(std::string_view("{appdata}/").size() + EDITOR_FOLDERS[0].size()));
  for (std::size_t i = 1; i < std::size(EDITOR_FOLDERS); ++i) {
    out.push_back("{appdata}/" + std::string(EDITOR_FOLDERS[i]) + rest);
  }
  return out;
}

// Replaces the placeholders with the given folder texts and makes the separators the system's.
fs::path substitute(std::string s, const std::string& appdata, const std::string& localapp) {
  replace_all(s, "{home}", core::path_text(HOME()));
  replace_all(s, "{appdata}", appdata);
  replace_all(s, "{localappdata}", localapp);
  // The XDG folders of job.hpp: the variables when absolute, else below HOME (a LinuxHomeScope's
  // always below its home).
  replace_all(s, "{xdg_data}", core::path_text(XDG_DATA()));
  replace_all(s, "{xdg_config}", core::path_text(XDG_CONFIG()));
  if constexpr (ON_WINDOWS) std::replace(s.begin(), s.end(), '/', '\\');
  return core::u8path(s);
}

// The folders "{appdata}" stands for in a template, most likely first. Away from Windows an
// editor keeps its folder in the XDG configuration folder; every other application data folder is
// a Windows place, looked for only where APPDATA names one.
std::vector<std::string> appdata_for(std::string_view templ) {
  if (windows_layout()) return {core::path_text(APPDATA())};
  std::vector<std::string> out;
  if (!editor_of(templ).empty()) out.push_back(core::path_text(XDG_CONFIG()));
  if (auto v = set_env("APPDATA")) out.push_back(*v);
  return out;
}

std::optional<std::string> localappdata_for() {
  if (auto v = set_env("LOCALAPPDATA")) return v;
  if (windows_layout()) return core::path_text(HOME() / "AppData" / "Local");
  return std::nullopt;
}

bool has_drive(std::string_view templ) {
  return templ.size() >= 2 && templ[1] == ':' &&
         ((templ[0] >= 'A' && templ[0] <= 'Z') || (templ[0] >= 'a' && templ[0] <= 'z'));
}

// "*" in a name matches any run of characters; the rest must match as written.
bool glob_match(std::string_view pat, std::string_view name) {
  const std::size_t star = pat.find('*');
  if (star == std::string_view::npos) return pat == name;
  if (name.size() < star || name.substr(0, star) != pat.substr(0, star)) return false;
  const std::string_view rest = pat.substr(star + 1);
  for (std::size_t i = star; i <= name.size(); ++i) {
    if (glob_match(rest, name.substr(i))) return true;
  }
  return false;
}

// The existing paths a path with "*" segments names, in name order: each such segment matches the
// entries of the folders reached so far (folders only, but for the last segment); links to folders
// are never followed. Sets the limit flag past MAX_WALK_ENTRIES names looked at.
std::vector<fs::path> expand_glob(const fs::path& path) {
  std::vector<fs::path> current{path.root_path()};
  std::vector<fs::path> parts;
  for (const fs::path& part : path.relative_path()) parts.push_back(part);
  std::size_t looked = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string pat = core::path_text(parts[i]);
    const bool last = i + 1 == parts.size();
    std::vector<fs::path> next;
    for (const fs::path& dir : current) {
      if (pat.find('*') == std::string::npos) {
        next.push_back(dir / parts[i]);
        continue;
      }
      auto entries = platform::list_folder(dir);
      if (!entries) continue;
      std::vector<std::string> names;
      for (const platform::FolderEntry& e : *entries) {
        if (++looked > MAX_WALK_ENTRIES) {
          cap_flag = true;
          return {};
        }
        if (e.kind == platform::EntryKind::link_to_folder) continue;
        if (!last && e.kind != platform::EntryKind::folder) continue;
        if (glob_match(pat, e.name)) names.push_back(e.name);
      }
      std::sort(names.begin(), names.end());
      for (const std::string& n : names) next.push_back(dir / core::u8path(n));
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace

fs::path reg_path(std::string_view templ) {
  const auto apps = appdata_for(templ);
  const std::string appdata = apps.empty() ? core::path_text(HOME() / "AppData" / "Roaming") : apps.front();
  const std::string localapp = localappdata_for().value_or(core::path_text(HOME() / "AppData" / "Local"));
  return substitute(std::string(templ), appdata, localapp);
}

std::vector<fs::path> reg_roots(std::string_view templ) {
  std::vector<fs::path> out;
  if (windows_only(templ)) return out;
  for (const std::string& t : variants(templ)) {
    std::vector<std::string> apps{std::string()};
    if (t.find("{appdata}") != std::string::npos) apps = appdata_for(t);
    const std::string localapp = localappdata_for().value_or(std::string());
    for (const std::string& app : apps) {
      const fs::path p = substitute(t, app, localapp);
      if (t.find('*') == std::string::npos) {
        out.push_back(p);
      } else if (p.is_absolute()) {
        for (fs::path& m : expand_glob(p)) out.push_back(std::move(m));
      }
    }
  }
  return out;
}

bool windows_only(std::string_view templ) {
  if (windows_layout()) return false;
  if (has_drive(templ)) return true;
  if (templ.find("{localappdata}") != std::string_view::npos && !localappdata_for()) return true;
  return templ.find("{appdata}") != std::string_view::npos && appdata_for(templ).empty();
}

bool windows_only(const Source& row) {
  return !row.paths.empty() && std::all_of(row.paths.begin(), row.paths.end(),
                                           [](const std::string& t) { return windows_only(t); });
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
    for (const fs::path& root : reg_roots(templ)) {
      if (!root_info(root)) continue;
      if (!roots.insert(real_path(core::path_text(root))).second) continue;
      for (std::string& f : reg_files(root, logs)) listing.json.push_back(std::move(f));
      for (std::string& f : reg_dbs(root, dbs)) listing.db.push_back(std::move(f));
    }
  }
  listing.limited = cap_flag;
  cap_flag = false;
  return listing;
}

bool any_path_exists(const Source& row) {
  const bool limited = cap_flag;
  const bool any = std::any_of(row.paths.begin(), row.paths.end(), [](const std::string& t) {
    const auto roots = reg_roots(t);
    return std::any_of(roots.begin(), roots.end(),
                       [](const fs::path& r) { return root_info(r).has_value(); });
  });
  cap_flag = limited;
  return any;
}

}  // namespace vireon::collect::registry
