#pragma once
// The release side of the update: the local version, the latest release of the repository, the
// version comparison, the choice of release assets and the version probe the refresher runs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "update/config.hpp"

namespace vireon::update {

inline constexpr double RELEASE_TIMEOUT_SECONDS = 8.0;
inline constexpr std::size_t MAX_RELEASE_BYTES = 4 * 1024 * 1024;
inline constexpr std::size_t MAX_PROBE_ERROR_CHARS = 120;

// One element of a release's `assets`: only these three members are read.
struct Asset {
  std::string name;  // empty when missing
  std::uint64_t size = 0;
  std::string url;  // browser_download_url; empty when missing
};

struct ReleaseInfo {
  std::string version;  // tag without leading "v"; empty when the repository has no release
  std::vector<Asset> assets;
  bool has_info = false;  // false when there is no release
  std::string body;       // release notes, trimmed
  std::string date;       // YYYY-MM-DD of published_at, or empty
};

// version.txt of the resource folder: byte-order marks, white space and leading "v" removed;
// "0.0.0" when missing, unreadable or empty. Throws std::runtime_error when it is not UTF-8.
std::string local_version(const std::filesystem::path& resource_dir);
std::string local_version();

// The numbers of a version text ("v1.2.3" → 1, 2, 3); nullopt when it is not one.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
bool is_newer(std::string_view latest, std::string_view local);

// A failure as the page shows it: a Chinese summary, then the technical detail on a line of its
// own; a detail that is already Chinese (has any non-ASCII character) stands alone.
std::string chinese_failure(std::string_view summary, std::string_view detail);

// The release info of a GitHub release object. Throws std::runtime_error when it is not an object.
// Members of the wrong type count as missing; assets that are not objects are left out.
ReleaseInfo parse_release(const core::Json& release);

// The latest release of the configured repository; the empty info when it has none (404).
// Network failures, guard refusals, other statuses and bodies that are not JSON throw.
ReleaseInfo fetch_latest(double timeout = RELEASE_TIMEOUT_SECONDS);

std::optional<Asset> find_setup_asset(const std::vector<Asset>& assets, const Config& cfg);
std::optional<Asset> find_exe_asset(const std::vector<Asset>& assets, const Config& cfg);
std::optional<Asset> find_linux_asset(const std::vector<Asset>& assets, const Config& cfg);
// The checksum asset named exactly `<name>.sha256`; without a name, the executable's.
std::optional<Asset> find_sum_asset(const std::vector<Asset>& assets, const Config& cfg,
                                    const std::optional<std::string>& name = std::nullopt);
// What an update of this target installs: Windows takes the installer, else the single-file
// executable; Linux takes the tarball of the program folder.
std::optional<Asset> choose_update_asset(const std::vector<Asset>& assets, const Config& cfg);

// Why this installation cannot replace itself (a program folder the user cannot change, such as
// a system package's), or nullopt when it can. Development runs are not judged here.
std::optional<std::string> self_update_blocked(const Base& base, Target target);

// The version map of /api/version: local, latest, has_update, repo, body, date; or, when the
// query failed, error (120 characters) and latest null. Adds `update_note` when the program
// cannot replace itself. A failure to read the local version is not caught.
core::Json version_probe();

}  // namespace vireon::update
