#include "refresher/store.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace vireon::refresher {

namespace {

constexpr const char* SETTINGS_FILE = "settings.json";
constexpr const char* SNAPSHOT_FILE = "last-build.json";

std::optional<std::int64_t> whole_number(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    const double t = std::trunc(d);
    if (t >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) return core::parse_whole(v.get_ref<const std::string&>());
  return std::nullopt;
}

bool write_file(const std::filesystem::path& target, const std::string& text, const char* prefix,
                const char* suffix) {
  // A failed write is not reported: the caller keeps the value in memory and the old file stays.
  return !core::write_atomic(target, text, prefix, suffix).has_value();
}

}  // namespace

int clamp_refresh(const Json& value) {
  const std::optional<std::int64_t> n = whole_number(value);
  if (!n) return DEFAULT_REFRESH_MINUTES;
  if (*n == 0) return 0;
  if (*n < 0) return MIN_REFRESH;
  return static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(*n, MIN_REFRESH), MAX_REFRESH));
}

SettingsChange settings_change(const Json& changes) {
  SettingsChange change;
  if (!changes.is_object()) return change;
  if (auto it = changes.find("refresh_minutes"); it != changes.end()) {
    change.refresh_minutes = clamp_refresh(*it);
  }
  if (auto it = changes.find("auto_update_check"); it != changes.end() && it->is_boolean()) {
    change.auto_update_check = it->get<bool>();
  }
  return change;
}

Settings apply_change(Settings base, const SettingsChange& change) {
  if (change.refresh_minutes) base.refresh_minutes = *change.refresh_minutes;
  if (change.auto_update_check) base.auto_update_check = *change.auto_update_check;
  return base;
}

Json settings_json(const Settings& settings) {
  Json j = Json::object();
  j["refresh_minutes"] = settings.refresh_minutes;
  j["auto_update_check"] = settings.auto_update_check;
  return j;
}

DirFn default_dir() {
  return [] { return core::state_dir(); };
}

std::string settings_text(const Settings& settings) {
  return dump_json(settings_json(settings), 2);
}

Settings load_settings(const DirFn& dir) {
  Json parsed;
  if (auto text = core::read_file(dir() / SETTINGS_FILE)) parsed = Json::parse(*text, nullptr, false);
  // A file member that is present but unusable gives its default, as a missing one does.
  return apply_change(Settings{}, settings_change(parsed));
}

bool save_settings(const Settings& settings, const DirFn& dir) {
  return write_file(dir() / SETTINGS_FILE, settings_text(settings), "st-", "");
}

StoredSnapshot parse_snapshot(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return {};
  const auto fmt = j.find("fmt");
  if (fmt == j.end() || !fmt->is_number() || *fmt != SNAPSHOT_FMT) return {};
  const auto data = j.find("data");
  const auto built_at = j.find("built_at");
  if (data == j.end() || !data->is_object() || built_at == j.end() || !built_at->is_string()) return {};
  const auto matrix = data->find("matrix");
  const auto agents = data->find("agents");
  const auto range = data->find("range");
  if (matrix == data->end() || !matrix->is_array() || agents == data->end() || !agents->is_array() ||
      range == data->end() || !range->is_object()) {
    return {};
  }
  StoredSnapshot out;
  out.built_at = built_at->get<std::string>();
  out.data = std::make_shared<const Json>(std::move(*data));
  return out;
}

StoredSnapshot load_snapshot(const DirFn& dir) {
  auto text = core::read_file(dir() / SNAPSHOT_FILE);
  if (!text) return {};
  return parse_snapshot(*text);
}

bool save_snapshot(const Json& data, const std::string& built_at, const DirFn& dir) {
  // Written by hand around the payload so a large payload is not copied into a second document.
  std::string text = "{\"fmt\":" + std::to_string(SNAPSHOT_FMT) +
                     ",\"built_at\":" + dump_json(Json(built_at)) + ",\"data\":" + dump_json(data) + "}";
  return write_file(dir() / SNAPSHOT_FILE, text, "snap-", ".tmp");
}

}  // namespace vireon::refresher
