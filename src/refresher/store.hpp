#pragma once
// The refresher's two files in the application data folder: settings.json (the persisted
// settings) and last-build.json (the last good summary payload and its build time).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace vireon::refresher {

using core::dump_json;
using core::Json;

constexpr int DEFAULT_REFRESH_MINUTES = 5;
constexpr int MIN_REFRESH = 1;
constexpr int MAX_REFRESH = 720;
constexpr int SNAPSHOT_FMT = 1;

// The persisted settings, always within their ranges: JSON is read into this once (file, route)
// and written from it once (file, replies).
struct Settings {
  int refresh_minutes = DEFAULT_REFRESH_MINUTES;  // 0: no automatic refresh; else 1..720
  bool auto_update_check = true;                  // false: the release is checked only when asked

  bool operator==(const Settings&) const = default;
};

// A change asked for through the settings route: the members it names, already normalised.
struct SettingsChange {
  std::optional<int> refresh_minutes;
  std::optional<bool> auto_update_check;  // only a true or false value changes it
};

// refresh_minutes as a whole number: a number loses its fraction, a text must hold a whole
// number, anything else (null, lists, objects, booleans, infinities) gives the default; then 0
// stays 0, a negative value becomes 1, others are limited to 1..720.
int clamp_refresh(const Json& value);

// The known members of `changes` (an object; anything else counts as empty), normalised; other
// members are ignored.
SettingsChange settings_change(const Json& changes);

// `base` with the members that `change` names replaced.
Settings apply_change(Settings base, const SettingsChange& change);

// The settings as the file and the replies show them: {"refresh_minutes": n, "auto_update_check": b}.
Json settings_json(const Settings& settings);

// Where the files live; worked out afresh on every read and write.
using DirFn = std::function<std::filesystem::path()>;
DirFn default_dir();

// settings.json read and normalised; the defaults for what is missing or unreadable.
Settings load_settings(const DirFn& dir);
// Writes settings.json (indent 2, no final line break); false when the write failed (the old
// file stays).
bool save_settings(const Settings& settings, const DirFn& dir);
// The settings file text.
std::string settings_text(const Settings& settings);

struct StoredSnapshot {
  std::shared_ptr<const Json> data;  // null when there is no acceptable snapshot
  std::optional<std::string> built_at;
};

// The snapshot when the file passes every check, else two missing values.
StoredSnapshot load_snapshot(const DirFn& dir);
// The acceptance checks on an already read file text.
StoredSnapshot parse_snapshot(const std::string& text);
// Writes last-build.json compactly; false when the write failed (the old file stays).
bool save_snapshot(const Json& data, const std::string& built_at, const DirFn& dir);

}  // namespace vireon::refresher
