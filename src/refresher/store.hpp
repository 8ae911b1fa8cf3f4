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

// The known settings with their defaults, in file order.
Json DEFAULTS();

// refresh_minutes as a whole number: a number loses its fraction, a text must hold a whole
// number, anything else (null, lists, objects, booleans, infinities) gives the default; then 0
// stays 0, a negative value becomes 1, others are limited to 1..720.
int clamp_refresh(const Json& value);

// Every key of DEFAULTS, taken from `settings` when present there, normalised.
Json clamp(const Json& settings);

// Where the files live; worked out afresh on every read and write.
using DirFn = std::function<std::filesystem::path()>;
DirFn default_dir();

Json load_settings(const DirFn& dir);
// Writes settings.json (indent 2, no final line break); gives the normalised map whether or not
// the write succeeded.
Json save_settings(const Json& settings, const DirFn& dir);
// The settings file text for `settings` (already normalised).
std::string settings_text(const Json& settings);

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
