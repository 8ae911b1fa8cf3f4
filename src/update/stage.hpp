#pragma once
// Staging and installing an update: the staged update of this process, its download and checks,
// the preflight run of the new version, the swap script, and the clean-ups at quit and start.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/config.hpp"
#include "update/release.hpp"
#include "update/scripts.hpp"

namespace vireon::update {

inline constexpr std::uint64_t MAX_ASSET_BYTES = 524288000;
inline constexpr std::uint64_t MIN_STAGED_BYTES = 1048576;
inline constexpr std::size_t MAX_PROGRESS_ERROR_CHARS = 160;
inline constexpr std::string_view PACKAGED_ONLY = "只有安装版程序才能自我更新（当前为开发运行）";
inline constexpr std::string_view NOTHING_STAGED = "暂存的更新包不存在，请重新下载";
inline constexpr std::string_view NO_SETUP_STAGED = "暂存的安装包不存在，请重新下载";
inline constexpr std::string_view STAGING_BUSY = "已有更新正在下载，请稍候";

struct Staged {
  std::filesystem::path tmp;
  Asset asset;
  std::optional<std::string> version;
  std::string source;
};

// The staged update, if any (a copy).
std::optional<Staged> staged();

// Names and places that differ between the targets.
std::string staged_file_name(Target target);                      // in the staging folder
std::filesystem::path old_path(const Base& base, Target target);  // the old version during a swap
std::filesystem::path new_folder(const Base& base);               // Linux: the unpacked new program folder

// Fetches the asset's checksum from its release's own address (none, or none that can be read,
// refuses the update before any download), downloads the asset through the ranked sources, checks
// it against that digest and stages it; gives the staged path. Throws with the failure text.
std::filesystem::path download_staged(const Asset& asset, const std::optional<Asset>& sum_asset,
                                      const std::optional<std::string>& version);

// Installs the staged update (or the file at `path`): starts the installer, or runs the preflight
// and starts the swap script. Returns when the process may end; throws with the failure text.
void apply_staged(const std::optional<std::filesystem::path>& path = std::nullopt);

// Runs the new version's self-check up to the configured number of attempts. Windows: `staged`
// is the new executable, copied beside the running one for the run. Linux: `staged` is the
// tarball, unpacked beside the program folder (new_folder) where it stays for the swap when the
// check passes. Throws with the failure text; the running version is never touched.
void preflight_new_exe(const std::filesystem::path& staged);

// Removes the staged file and forgets it; prints "已清理暂存更新包: <path>" after a removal.
// Never throws.
void discard_staged();

// Removes what an earlier update left beside the program (the old version); failures are ignored.
void remove_leftover_old();

// The swap script's values for this process (Linux).
ShScriptValues sh_values(const Base& base, const std::filesystem::path& script,
                         const std::filesystem::path& log);

}  // namespace vireon::update
