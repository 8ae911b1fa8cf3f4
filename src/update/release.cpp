/*
 * Reads the local version, asks the release service for the latest release and turns its JSON into
 * plain structures, from which the asset fitting the target is picked. version_probe joins these
 * steps into the map shown to the user and turns a failed query into an error text instead of an
 * exception. The version comparison works on numbers where both texts parse and on plain
 * inequality otherwise. The asset finders take the first match in list order and give nullopt when
 * nothing matches.
 */
#include "update/release.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/file_mode.hpp"
#include "update/client.hpp"

namespace vireon::update {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr int HTTP_NOT_FOUND = 404;
constexpr std::size_t DATE_CHARS = 10;

std::string_view strip_bom(std::string_view s) {
  while (s.substr(0, BOM.size()) == BOM) s.remove_prefix(BOM.size());
  return s;
}

// Removes repeated letters too, so "vv1.2" becomes "1.2". The result is a view into the caller's
// text, which must outlive it.
std::string_view strip_v(std::string_view s, char v) {
  while (!s.empty() && s.front() == v) s.remove_prefix(1);
  return s;
}

// A missing member and one of another type, null included, both give the empty string, so callers
// need no type checks.
std::string text_member(const core::Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A name that could be taken for a path (separators, "..") never names an update asset.
bool plain_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string local_version(const std::filesystem::path& resource_dir) {
  const auto raw = core::read_file(resource_dir / "version.txt");
  if (!raw) return "0.0.0";
  if (!core::utf8_valid(*raw)) throw std::runtime_error("version.txt 不是合法的 UTF-8 文本");
  // The view points into raw, which lives until the return copies it.
  std::string_view v = core::trim(strip_bom(*raw));
  v = strip_v(v, 'v');
  return v.empty() ? "0.0.0" : std::string(v);
}

std::string local_version() {
  const Config cfg = config();
  // The configured base, when set, decides the folder; otherwise the program's own resource folder
  // is used.
  return local_version(cfg.base ? cfg.base().resource_dir : core::resource_dir());
}

// Every part between dots must be digits alone, so "1.2.3-beta", "1..2" and "1." give nullopt
// rather than a partial result.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  std::string_view v = strip_v(strip_bom(core::trim(text)), 'v');
  std::vector<std::uint64_t> out;
  for (;;) {
    const auto dot = v.find('.');
    const std::string_view part = v.substr(0, dot);
    // Eighteen digits always fit into 64 bits, so std::stoull below cannot overflow.
    if (part.empty() || part.size() > 18 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    out.push_back(std::stoull(std::string(part)));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// "1.10.0" is newer than "1.9.3" because 10 > 9 as numbers, although the text sorts the other way.
// An empty latest version, as for a repository without a release, is never newer.
bool is_newer(std::string_view latest, std::string_view local) {
  if (latest.empty()) return false;
  const auto a = parse_version(latest);
  const auto b = parse_version(local);
  if (a && b) return *a > *b;  // lexicographic: the first difference decides, a longer prefix wins
  // When either text is not a plain version, any difference counts as newer: "nightly" against
  // "1.2.3" gives true.
  return latest != local;
}

ReleaseInfo parse_release(const core::Json& release) {
  if (!release.is_object()) throw std::runtime_error("Release 信息不是 JSON 对象");
  ReleaseInfo info;
  info.has_info = true;
  // The view refers to a temporary string that dies at the end of this statement, so the copy has
  // to be made here.
  info.version = std::string(strip_v(text_member(release, "tag_name"), 'v'));
  if (const auto it = release.find("assets"); it != release.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_object()) continue;
      Asset asset;
      asset.name = text_member(a, "name");
      asset.url = text_member(a, "browser_download_url");
      // A size that is missing, fractional, zero or negative leaves 0; testing it as signed first
      // keeps a negative number from turning into a huge unsigned one.
      if (const auto s = a.find("size");
          s != a.end() && s->is_number_integer() && s->get<std::int64_t>() > 0) {
        asset.size = s->get<std::uint64_t>();
      }
      info.assets.push_back(std::move(asset));
    }
  }
  info.body = std::string(core::trim(text_member(release, "body")));
  // The first ten characters of an ISO timestamp are its date; a shorter or missing text stays as
  // it is.
  info.date = core::cut_chars(text_member(release, "published_at"), DATE_CHARS);
  return info;
}

ReleaseInfo fetch_latest(double timeout) {
  const Config cfg = config();
  GetRequest req;
  req.url = fmt::format("{}/repos/{}/releases/latest", cfg.api_base, cfg.repo);
  req.headers = {{"Accept", "application/vnd.github+json"}};
  req.timeout = timeout;
  // The deadline is twice the timeout: the default of 8 seconds gives 16.
  req.deadline = timeout * 2;
  // Lets the status come back as a value, so that 404 can mean "no release" instead of a failure.
  // It must be tested before the general range check below.
  req.any_status = true;
  int status = 0;
  const std::string text = guarded_get_text(req, MAX_RELEASE_BYTES, &status);
  if (status == HTTP_NOT_FOUND) return ReleaseInfo{};
  if (status < 200 || status >= 300) throw std::runtime_error(fmt::format("HTTP 错误 {}", status));
  // Parsing with exceptions off yields a discarded value for bad input, which is then reported
  // with a message of its own.
  const core::Json j = core::Json::parse(text, nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("Release 信息不是合法 JSON");
  return parse_release(j);
}

// The asset name is lowered but the configured prefix is not, so setup_prefix has to be in lower
// case to match.
std::optional<Asset> find_setup_asset(const std::vector<Asset>& assets, const Config& cfg) {
  for (const auto& a : assets) {
    const std::string lower = core::lower_ascii(a.name);
    if (plain_name(a.name) && lower.rfind(cfg.setup_prefix, 0) == 0 && ends_with(lower, ".exe")) return a;
  }
  return std::nullopt;
}

// Letter case is ignored here, unlike in the Linux and checksum lookups, which need the exact
// name.
std::optional<Asset> find_exe_asset(const std::vector<Asset>& assets, const Config& cfg) {
  for (const auto& a : assets) {
    if (core::equals_icase(a.name, cfg.exe_asset)) return a;
  }
  return std::nullopt;
}

std::optional<Asset> find_linux_asset(const std::vector<Asset>& assets, const Config& cfg) {
  for (const auto& a : assets) {
    if (a.name == cfg.linux_asset) return a;
  }
  return std::nullopt;
}

std::optional<Asset> find_sum_asset(const std::vector<Asset>& assets, const Config& cfg,
                                    const std::optional<std::string>& name) {
  // For an asset "app.tar.gz" this looks for "app.tar.gz.sha256"; passing the chosen asset's name
  // keeps the digest tied to the file that is downloaded.
  const std::string want = (name ? *name : cfg.exe_asset) + ".sha256";
  for (const auto& a : assets) {
    if (a.name == want) return a;
  }
  return std::nullopt;
}

std::optional<Asset> choose_update_asset(const std::vector<Asset>& assets, const Config& cfg) {
  if (cfg.target == Target::linux) return find_linux_asset(assets, cfg);
  if (auto setup = find_setup_asset(assets, cfg)) return setup;
  return find_exe_asset(assets, cfg);
}

// Only a Linux installation with base.exe set is examined; nullopt for others means "not judged",
// not "may be replaced".
std::optional<std::string> self_update_blocked(const Base& base, Target target) {
  if (!base.exe || target != Target::linux) return std::nullopt;
  // The swap renames the program folder inside its parent and writes beside it.
  const fs::path parent = base.install_dir.parent_path();
  if (!platform::may_change_entries(base.install_dir) || !platform::may_change_entries(parent)) {
    return fmt::format("程序安装在当前用户无法修改的位置（{}），请通过系统的软件包管理器更新",
                       core::path_text(base.install_dir));
  }
  return std::nullopt;
}

std::string chinese_failure(std::string_view summary, std::string_view detail) {
  // A message that is Chinese already (the program's own) stands as it is.
  for (char c : detail) {
    // Bytes from 0x80 up occur only outside ASCII, so a single one marks the detail as the
    // program's own message.
    if (static_cast<unsigned char>(c) >= 0x80) return std::string(detail);
  }
  if (detail.empty()) return std::string(summary);
  return std::string(summary) + "\n" + std::string(detail);
}

core::Json version_probe() {
  const Config cfg = config();
  // Stands outside the try block below, so its exception reaches the caller.
  const std::string local = local_version();
  core::Json m = core::Json::object();
  m["version"] = local;
  // These defaults are what remains when the query fails. With no release at all, latest becomes
  // an empty string instead of null and has_update stays false.
  m["latest"] = nullptr;
  m["has_update"] = false;
  m["repo"] = cfg.repo;
  try {
    const ReleaseInfo info = fetch_latest();
    m["latest"] = info.version;
    m["has_update"] = is_newer(info.version, local);
    m["body"] = info.body;
    m["date"] = info.date;
  } catch (const std::exception& e) {
    m["error"] = core::cut_chars(chinese_failure("无法检查更新（网络或发布服务不可用）", e.what()),
                                 MAX_PROBE_ERROR_CHARS);
  }
  if (cfg.base) {
    if (auto note = self_update_blocked(cfg.base(), cfg.target)) m["update_note"] = *note;
  }
  return m;
}

}  // namespace vireon::update
