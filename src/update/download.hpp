#pragma once
// Guarded downloads: the download sources (two mirrors and direct access), their speed race, the
// download itself into the temporary folder, and SHA-256 digests.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/config.hpp"
#include "update/release.hpp"

namespace vireon::update {

inline constexpr std::uint64_t PROBE_BYTES = 393216;
inline constexpr std::uint64_t PROBE_MIN_BYTES = 32768;
inline constexpr double DOWNLOAD_TIMEOUT = 20.0;
inline constexpr double SUM_TIMEOUT = 30.0;
inline constexpr std::uint64_t DOWNLOAD_MIN_BYTES = 1048576;
inline constexpr std::size_t DOWNLOAD_PIECE = 524288;
inline constexpr std::size_t HASH_PIECE = 1048576;
inline constexpr std::string_view DOWNLOAD_PREFIX = "vr-dl-";
// The private folder (mode 0700) in the temporary folder where a download, the staged update, the
// swap script and the script's log lie: STAGING_PREFIX and six random characters, made on first use
// and made anew when it went or the temporary folder changed. It outlives the process (the script
// runs after it), so a later start removes such folders only once they are a day old. Throws when
// it cannot be made.
inline constexpr std::string_view STAGING_PREFIX = "vireon-update-";
std::filesystem::path staging_dir();

// The URL fetched from a source: the prefix followed by the whole asset URL.
std::string source_url(const std::string& asset_url, const std::string& prefix);

struct ProbeResult {
  Source source;
  double speed = 0;  // bytes per second
};
// Reads up to PROBE_BYTES of the asset from the source within the probe budget. Throws
// "%s 测速样本不足" below PROBE_MIN_BYTES, or the request's failure.
ProbeResult probe_source(const Source& source, const std::string& asset_url);

// The sources fastest first, racing them (three threads, the probe budget in all) unless a
// ranking of this URL is younger than the cache's life. Without any speed: list order, not kept.
std::vector<Source> rank_sources(const std::string& asset_url);
// The order to try: ranked or list order, with `preferred` first when it is one of the sources.
std::vector<Source> ordered_sources(const std::string& asset_url, bool speed_test = true,
                                    const std::optional<Source>& preferred = std::nullopt);

// (bytes received, bytes expected or 0, source label).
using DownloadProgress = std::function<void(std::uint64_t, std::uint64_t, const std::string&)>;

struct DownloadOptions {
  double timeout = DOWNLOAD_TIMEOUT;
  std::uint64_t min_size = DOWNLOAD_MIN_BYTES;
  DownloadProgress progress;
  bool speed_test = true;
  std::optional<Source> preferred;
};

// Downloads the asset to `dest` (inside the temporary folder) through the first source that
// delivers at least the minimum size; gives that source. Partial files never stay; the
// destination is only ever replaced whole. Throws the last source's failure.
Source download(const std::string& asset_url, const std::filesystem::path& dest,
                const DownloadOptions& options = {});

// SHA-256 of a file as 64 lower-case hexadecimal characters; throws when it cannot be read.
std::string sha256_of(const std::filesystem::path& path);

// The first word of a checksum file's first line when it is a digest (64 hexadecimal
// characters, lowered); nullopt otherwise.
std::optional<std::string> digest_from_sum_text(std::string_view text);

// The largest checksum file read.
inline constexpr std::size_t MAX_SUM_BYTES = 65536;

// The expected digest from a checksum asset, fetched from the asset's own URL (the release's host,
// redirects through the guard), never through a mirror; nullopt when it cannot be fetched or read.
std::optional<std::string> fetch_sha256(const Asset& sum_asset, double timeout = SUM_TIMEOUT);

namespace testing {
// Forgets every ranked source order (tests only).
void clear_source_cache();
}  // namespace testing

}  // namespace vireon::update
