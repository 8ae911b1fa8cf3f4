/*
 * Checks settings and build payloads on their way between JSON and memory, and reads and writes
 * their two files. Settings from a request or from the file take the same path: settings_change()
 * judges the members and collects accepted values and error texts, and apply_change() lays the
 * accepted ones over a base. A snapshot is the payload wrapped with a format number and its build
 * time, and loading gives both payload and time or neither. Nothing here locks, so callers must
 * order their own writes, as Refresher::change_settings() does for settings.json.
 */
#include "refresher/store.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/files.hpp"
#include "core/json_bounded.hpp"
#include "core/money.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "platform/wsl.hpp"

namespace vireon::refresher {

namespace {

constexpr const char* SETTINGS_FILE = "settings.json";
constexpr const char* SNAPSHOT_FILE = "last-build.json";
// The most each file may hold to be read at all, and how deep and wide its JSON may be.
constexpr std::uint64_t SETTINGS_MAX_BYTES = std::uint64_t{64} << 10;
constexpr std::uint64_t SNAPSHOT_MAX_BYTES = std::uint64_t{256} << 20;
constexpr core::JsonBounds SETTINGS_BOUNDS{64, 256};
constexpr core::JsonBounds SNAPSHOT_BOUNDS{64, 16384};
constexpr std::size_t DEVICE_NAME_CHARS = 64;

// The file's JSON, or a discarded value when there is none, it is not JSON, or it nests too
// deep or too wide (then it is moved aside).
Json read_json_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                    const core::JsonBounds& bounds) {
  // A discarded value is not an object, so settings_change() and snapshot_of() treat it as nothing
  // stored and no caller needs a separate error path.
  Json j = Json(Json::value_t::discarded);
  const auto text = core::read_state_file(path, max_bytes);
  if (!text) return j;
  if (core::parse_bounded(*text, bounds, j) == core::JsonRead::out_of_bounds)
    core::move_state_file_aside(path, "层级过深或成员过多");
  return j;
}

// Fractions are cut toward zero (7.9 gives 7, -0.5 gives 0) and numbers too large for 64 bits stop
// at the limit. Null, booleans, arrays and objects give nullopt.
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
    // The bound lies a little below 2^63, about 9.223e18, because casting a double outside the
    // integer's range is undefined behaviour.
    if (t >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) return core::parse_whole(v.get_ref<const std::string&>());
  return std::nullopt;
}

// A decimal number written as text (blanks around it allowed), else nullopt.
std::optional<double> number_text(std::string_view text) {
  text = core::trim(text);
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text must be used up, so "7.2x" is refused, and from_chars takes no leading plus
  // sign. It does accept "inf" and "nan", so the caller still has to test for a finite value.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return d;
}

// The cast matters where char is signed: bytes of non-ASCII UTF-8 text would be negative there and
// count as control characters.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// `sync_folder`: text, empty (off) or an absolute path without control characters, at most 1024
// characters. `device_name`: text without control characters, cut to 64 characters. Anything else
// refuses both.
void sync_settings_change(const Json& changes, SettingsChange& change) {
  if (auto it = changes.find("sync_folder"); it != changes.end()) {
    const std::string folder =
        it->is_string() ? std::string(core::trim(it->get_ref<const std::string&>())) : "";
    // A value that is not text has become "" above, so the is_string() test is what keeps it from
    // being read as "sync off".
    if (!it->is_string() || has_control(folder) || !core::utf8_valid(folder) ||
        core::utf8_length(folder) > MAX_SYNC_FOLDER_CHARS) {
      change.sync_error = "同步文件夹须是一个路径（留空则不同步）";
    } else if (!folder.empty() && !core::u8path(folder).is_absolute()) {
      change.sync_error = "同步文件夹须是绝对路径";
    } else {
      change.sync_folder = folder;
    }
  }
  if (auto it = changes.find("device_name"); it != changes.end()) {
    const std::string name =
        it->is_string() ? std::string(core::trim(it->get_ref<const std::string&>())) : "";
    if (!it->is_string() || has_control(name) || !core::utf8_valid(name)) {
      change.sync_error = "设备名称须是一行文字（留空则用主机名）";
    } else {
      change.device_name = core::cut_chars(name, DEVICE_NAME_CHARS);
    }
  }
  // Both are dropped on either error, so a folder is never applied without the device name that
  // was sent with it.
  if (change.sync_error) {
    change.sync_folder.reset();
    change.device_name.reset();
  }
}

// write_atomic() gives a value only on failure, so true here means the file was written.
bool write_file(const std::filesystem::path& target, const std::string& text, const char* prefix,
                const char* suffix) {
  // A failed write is not reported: the caller keeps the value in memory and the old file stays.
  return !core::write_atomic(target, text, prefix, suffix).has_value();
}

}  // namespace

// 0 stays 0 and turns the interval off, which 0.9 does too because it is cut to 0 first. A
// negative number gives the minimum and unusable input the default. Clamping happens in 64 bits,
// before the cast to int could lose anything.
int clamp_refresh(const Json& value) {
  const std::optional<std::int64_t> n = whole_number(value);
  if (!n) return DEFAULT_REFRESH_MINUTES;
  if (*n == 0) return 0;
  if (*n < 0) return MIN_REFRESH;
  return static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(*n, MIN_REFRESH), MAX_REFRESH));
}

// Members are looked up one by one, and one that is missing leaves its optional empty, meaning "no
// change". A refused member leaves an error text for the caller instead of stopping the others,
// except where two belong together, such as currency and rate.
SettingsChange settings_change(const Json& changes) {
  SettingsChange change;
  if (!changes.is_object()) return change;
  if (auto it = changes.find("refresh_minutes"); it != changes.end()) {
    change.refresh_minutes = clamp_refresh(*it);
  }
  // Must be handled before the currency, whose checks look at both the accepted rate and the error
  // set here.
  if (auto it = changes.find("currency_rate"); it != changes.end()) {
    std::optional<double> rate;
    if (it->is_number()) rate = it->get<double>();
    if (it->is_string()) rate = number_text(it->get_ref<const std::string&>());
    if (rate && std::isfinite(*rate) && *rate > 0 && *rate <= MAX_CURRENCY_RATE) {
      change.currency_rate = *rate;
    } else {
      change.error = "汇率须是大于 0、不超过 1000000 的数（1 美元折合多少该货币）";
    }
  }
  if (auto it = changes.find("currency"); it != changes.end()) {
    const std::string_view text = it->is_string() ? core::trim(it->get_ref<const std::string&>()) : "";
    // Matches in any letter case but keeps the table's spelling, so " cny " is stored as "CNY" and
    // later exact comparisons hold.
    const auto known = std::find_if(std::begin(CURRENCIES), std::end(CURRENCIES),
                                    [&](std::string_view c) { return core::equals_icase(c, text); });
    const std::string code = known != std::end(CURRENCIES) ? std::string(*known) : std::string();
    // USD and CNY may come without a rate because apply_change() supplies one. EUR alone is
    // refused, even if EUR is already in force, since the current settings are not known here. A
    // rate accepted next to a refused currency stays in `change`, but apply_change() ignores it
    // once an error is set.
    if (code.empty()) {
      change.error = "不支持的货币，可选 USD、CNY、EUR、JPY、GBP、KRW、HKD、TWD";
    } else if (change.error) {
      // the rate given with it is unusable
    } else if (code != "USD" && code != "CNY" && !change.currency_rate) {
      change.error = code + " 需要汇率：1 美元折合多少 " + code + "（大于 0 的数）";
    } else {
      change.currency = std::move(code);
    }
  }
  if (auto it = changes.find("auto_update_check"); it != changes.end() && it->is_boolean()) {
    change.auto_update_check = it->get<bool>();
  }
  // Ignored where the platform has no WSL, so a settings file brought from another system cannot
  // switch it.
  if (auto it = changes.find("wsl_sources");
      it != changes.end() && it->is_boolean() && platform::wsl_supported()) {
    change.wsl_sources = it->get<bool>();
  }
  if (auto it = changes.find("budgets"); it != changes.end()) {
    std::string error;
    // When parsing gives nothing, only the error is set and the budgets in force stay.
    change.budgets = parse_budgets(*it, error);
    if (!change.budgets) change.budgets_error = error;
  }
  sync_settings_change(changes, change);
  if (auto it = changes.find("display_zone"); it != changes.end()) {
    const std::string text =
        it->is_string() ? std::string(core::trim(it->get_ref<const std::string&>())) : "";
    std::string error;
    // Unlike the sync folder, empty text has no meaning here and is refused.
    if (text.empty()) {
      change.zone_error = "时区不能为空：可填 UTC+8、system 或时区名（如 Europe/Berlin）";
    } else if (core::load_zone(text, &error)) {
      // The zone is loaded only to prove that the name works; what is kept is the trimmed text.
      change.display_zone = text;
    } else {
      change.zone_error = "未知时区: " + error;
    }
  }
  if (auto it = changes.find("keep_history"); it != changes.end() && it->is_boolean()) {
    change.keep_history = it->get<bool>();
  }
  return change;
}

// The members that stand alone are applied before the currency error is looked at, so a refused
// rate does not hold back, say, a new refresh interval.
Settings apply_change(Settings base, const SettingsChange& change) {
  if (change.refresh_minutes) base.refresh_minutes = *change.refresh_minutes;
  if (change.sync_folder) base.sync_folder = *change.sync_folder;
  if (change.device_name) base.device_name = *change.device_name;
  if (change.auto_update_check) base.auto_update_check = *change.auto_update_check;
  if (change.wsl_sources) base.wsl_sources = *change.wsl_sources;
  if (change.budgets) base.budgets = *change.budgets;
  if (change.display_zone) base.display_zone = *change.display_zone;
  if (change.keep_history) base.keep_history = *change.keep_history;
  if (change.error) return base;  // a refused currency or rate changes neither
  // A real switch first resets the rate, so the old currency's rate cannot carry over. From CNY to
  // EUR with 0.92 the rate becomes 1 and then 0.92. Sending the currency already in force without
  // a rate keeps the rate as it is.
  if (change.currency && *change.currency != base.currency) {
    base.currency = *change.currency;
    base.currency_rate = base.currency == "CNY" ? core::CNY_RATE : 1;
  }
  if (change.currency_rate) base.currency_rate = *change.currency_rate;
  // Comes last so that a rate sent along with USD has no effect.
  if (base.currency == "USD") base.currency_rate = 1;
  return base;
}

// Serves both the status reply and settings.json. Members left out come back as defaults because
// load_settings() starts from Settings{}.
Json settings_json(const Settings& settings) {
  Json j = Json::object();
  j["refresh_minutes"] = settings.refresh_minutes;
  j["auto_update_check"] = settings.auto_update_check;
  if (settings.currency != "USD") {
    // The two are written together because settings_change() would refuse most currencies on
    // loading if the rate were missing.
    j["currency"] = settings.currency;
    j["currency_rate"] = settings.currency_rate;
  }
  // Like the currency, said only when it is not the default.
  if (platform::wsl_supported() && !settings.wsl_sources) j["wsl_sources"] = false;
  if (!settings.budgets.empty()) j["budgets"] = budgets_json(settings.budgets);
  if (!settings.sync_folder.empty()) j["sync_folder"] = settings.sync_folder;
  if (!settings.device_name.empty()) j["device_name"] = settings.device_name;
  if (settings.display_zone != core::DEFAULT_ZONE) j["display_zone"] = settings.display_zone;
  if (!settings.keep_history) j["keep_history"] = false;
  return j;
}

// Gives a function rather than a path, so the folder is looked up at each read or write.
DirFn default_dir() {
  return [] { return core::state_dir(); };
}

DirFn default_settings_dir() {
  return [] { return core::config_dir(); };
}

std::string settings_text(const Settings& settings) {
  return dump_json(settings_json(settings), 2);
}

Settings load_settings(const DirFn& dir) {
  // `dir` is called without a test and must be set; the Refresher constructor fills in both of its
  // folder functions first.
  const Json parsed = read_json_file(dir() / SETTINGS_FILE, SETTINGS_MAX_BYTES, SETTINGS_BOUNDS);
  // A file member that is present but unusable gives its default, as a missing one does.
  return apply_change(Settings{}, settings_change(parsed));
}

bool save_settings(const Settings& settings, const DirFn& dir) {
  return write_file(dir() / SETTINGS_FILE, settings_text(settings), "st-", "");
}

// Applies the same bounds and checks as load_snapshot() to text already in memory, without
// touching a file.
StoredSnapshot parse_snapshot(const std::string& text) {
  Json j;
  if (core::parse_bounded(text, SNAPSHOT_BOUNDS, j) != core::JsonRead::ok) return {};
  return snapshot_of(std::move(j));
}

StoredSnapshot snapshot_of(Json j) {
  if (!j.is_object()) return {};
  const auto fmt = j.find("fmt");
  // A payload stored under another format number is dropped whole. The refresher then has no build
  // time, and its first pass starts a build.
  if (fmt == j.end() || !fmt->is_number() || *fmt != SNAPSHOT_FMT) return {};
  const auto data = j.find("data");
  const auto built_at = j.find("built_at");
  if (data == j.end() || !data->is_object() || built_at == j.end() || !built_at->is_string()) return {};
  const auto matrix = data->find("matrix");
  const auto agents = data->find("agents");
  const auto range = data->find("range");
  // Only the kinds of these three members are checked, not what they hold.
  if (matrix == data->end() || !matrix->is_array() || agents == data->end() || !agents->is_array() ||
      range == data->end() || !range->is_object()) {
    return {};
  }
  StoredSnapshot out;
  out.built_at = built_at->get<std::string>();
  // Moved out of the document, which was taken by value for this, so a large payload is not
  // copied.
  out.data = std::make_shared<const Json>(std::move(*data));
  return out;
}

StoredSnapshot load_snapshot(const DirFn& dir) {
  return snapshot_of(read_json_file(dir() / SNAPSHOT_FILE, SNAPSHOT_MAX_BYTES, SNAPSHOT_BOUNDS));
}

bool save_snapshot(const Json& data, const std::string& built_at, const DirFn& dir) {
  // Written by hand around the payload so a large payload is not copied into a second document.
  std::string text = "{\"fmt\":" + std::to_string(SNAPSHOT_FMT) +
                     ",\"built_at\":" + dump_json(Json(built_at)) + ",\"data\":" + dump_json(data) + "}";
  // On failure the earlier file stays, and the next start loads that older build.
  return write_file(dir() / SNAPSHOT_FILE, text, "snap-", ".tmp");
}

}  // namespace vireon::refresher
