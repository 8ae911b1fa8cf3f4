#pragma once
// The refresher's two files in the application data folder: settings.json (the persisted
// settings) and last-build.json (the last good summary payload and its build time).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/zone.hpp"
#include "refresher/budget_rules.hpp"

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
  // The page's display currency and its units per US dollar (prices stay US dollars).
  std::string currency = "USD";
  double currency_rate = 1;
  bool auto_update_check = true;  // false: the release is checked only when asked
  // Windows: the tools inside the running WSL distributions are read too (meaningless elsewhere).
  bool wsl_sources = true;
  // Spending budgets in the display currency (refresher/budget_rules.hpp); none by default.
  std::vector<Budget> budgets;
  // The folder machines exchange their device files through (absolute; empty: none), and this
  // machine's name there (empty: the host name).
  std::string sync_folder;
  std::string device_name;

  // The display zone of days and hours (core/zone.hpp): "UTC+8" (default), "system", an offset
  // such as "UTC-5" or a tz database name.
  std::string display_zone = std::string(core::DEFAULT_ZONE);
  // The history of every record (history/): false neither writes nor reads it.
  bool keep_history = true;

  bool operator==(const Settings&) const = default;
};

// The display currencies: USD (rate 1), CNY (rate 7.1 unless the user sets one) and EUR, JPY,
// GBP, KRW, HKD, TWD at a rate the user sets; no rate is ever fetched.
constexpr std::string_view CURRENCIES[] = {"USD", "CNY", "EUR", "JPY", "GBP", "KRW", "HKD", "TWD"};
constexpr double MAX_CURRENCY_RATE = 1e6;

// A change asked for through the settings route: the members it names, already normalised. A
// currency other than USD and CNY without a rate, an unknown currency and an unusable rate are
// refused (`error`): the change then sets neither currency nor rate.
struct SettingsChange {
  std::optional<int> refresh_minutes;
  std::optional<bool> auto_update_check;  // only a true or false value changes it
  std::optional<std::string> currency;
  std::optional<double> currency_rate;  // a finite number above 0, at most 1e6
  std::optional<bool> wsl_sources;      // only a true or false value, and only where WSL can be
  std::optional<std::string> error;
  // A budget list, all good or refused as a whole (`budgets_error`; then nothing of it is set).
  std::optional<std::vector<Budget>> budgets;
  std::optional<std::string> budgets_error;
  // The sync members, already checked; `sync_error` refuses the change (the route answers 400)
  // without touching the other members when the file holds an unusable value.
  std::optional<std::string> sync_folder;
  std::optional<std::string> device_name;
  std::optional<std::string> sync_error;
  // A display zone this machine knows, by its setting's text; an unknown one is refused
  // (`zone_error`) and changes nothing.
  std::optional<std::string> display_zone;
  std::optional<std::string> zone_error;
  std::optional<bool> keep_history;  // only a true or false value changes it
};

constexpr std::size_t MAX_SYNC_FOLDER_CHARS = 1024;

// refresh_minutes as a whole number: a number loses its fraction, a text must hold a whole
// number, anything else (null, lists, objects, booleans, infinities) gives the default; then 0
// stays 0, a negative value becomes 1, others are limited to 1..720.
int clamp_refresh(const Json& value);

// The known members of `changes` (an object; anything else counts as empty), normalised; other
// members are ignored. `currency` is one of CURRENCIES in any case; an unknown one is refused.
SettingsChange settings_change(const Json& changes);

// `base` with the members that `change` names replaced; a refused currency change leaves the
// currency as it was. A new currency without a rate takes its default (USD 1, CNY 7.1); a rate
// alone applies to the current currency (never to USD).
Settings apply_change(Settings base, const SettingsChange& change);

// The settings as the file and the replies show them: {"refresh_minutes": n, "auto_update_check": b},
// then "currency" and "currency_rate" when the currency is not USD, then "wsl_sources": false when
// it is off where the platform can host WSL (Windows), then "budgets" when there are any, then
// "sync_folder" and "device_name" when set, then "display_zone" when it is not the default, then
// "keep_history": false when the history is off.
Json settings_json(const Settings& settings);

// Where the files live; worked out afresh on every read and write.
using DirFn = std::function<std::filesystem::path()>;
// The state folder (last-build.json) and the config folder (settings.json).
DirFn default_dir();
DirFn default_settings_dir();

// settings.json read and normalised; the defaults for what is missing or unreadable. Only a
// regular file below 64 KiB whose JSON nests at most 64 deep is read; anything else is moved
// aside (core/state_file.hpp). last-build.json the same way, below 256 MiB.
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
// The acceptance checks on an already read file text (nested at most 64 deep).
StoredSnapshot parse_snapshot(const std::string& text);
// The same checks on the file's parsed JSON.
StoredSnapshot snapshot_of(Json j);
// Writes last-build.json compactly; false when the write failed (the old file stays).
bool save_snapshot(const Json& data, const std::string& built_at, const DirFn& dir);

}  // namespace vireon::refresher
