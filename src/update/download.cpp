/*
 * Fetches a release asset from the first source that delivers it and computes or fetches SHA-256
 * digests. ordered_sources sets the order, by a timed race of probes if asked, and rank_sources
 * caches that order per asset URL. download then tries the sources in turn, writing each attempt
 * to its own file in a private staging folder and renaming it to the destination after its checks
 * pass. It compares no digests itself: sha256_of and fetch_sha256 give a caller the two values.
 * The cache and the staging path each have their own lock.
 */
#include "update/download.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/read_only.hpp"
#include "update/client.hpp"
#include "update/guard.hpp"

namespace vireon::update {
namespace {

constexpr std::size_t PROBE_READ = 65536;
// Lower bound for a probe's duration, so that the speed division never meets zero.
constexpr double MIN_ELAPSED = 0.001;
constexpr std::size_t DIGEST_HEX = 64;
constexpr int TEMP_NAME_TRIES = 16;

// `expires` is on the scale of core::mono_seconds, not a calendar time.
struct CacheEntry {
  double expires = 0;
  std::vector<Source> order;
};
std::mutex SOURCE_CACHE_LOCK;
std::map<std::string, CacheEntry> SOURCE_CACHE;  // guarded by SOURCE_CACHE_LOCK

std::mutex STAGING_LOCK;
std::optional<std::filesystem::path> STAGING;  // guarded by STAGING_LOCK

// A new, exclusively created file named vr-dl-<pid>-XXXXXX in the staging folder.
std::pair<std::FILE*, std::filesystem::path> new_download_file() {
  const std::filesystem::path dir = staging_dir();
  for (int i = 0; i < TEMP_NAME_TRIES; ++i) {
    // Each try asks for another name, since create_new gives no file when the name is taken.
    std::filesystem::path p = dir / core::owned_temp_name(DOWNLOAD_PREFIX, "");
    if (std::FILE* f = platform::create_new(p)) return {f, p};
  }
  throw std::runtime_error(fmt::format("无法在临时目录创建下载文件: {}", core::path_text(dir)));
}

// Results the probe threads hand back; shared with the ranking, which may leave before them.
struct Race {
  std::mutex mu;
  std::condition_variable done;
  // One slot per source, in list order; an empty slot means the probe failed or has not finished
  // yet.
  std::vector<std::optional<double>> speeds;
  int finished = 0;
};

}  // namespace

std::filesystem::path staging_dir() {
  std::lock_guard lock(STAGING_LOCK);
  const std::filesystem::path temp = core::temp_dir();
  std::error_code ec;
  // The folder is reused only while it still exists and the temp folder is the same; otherwise a
  // new one is made. A failed attempt leaves STAGING empty, so the next call tries again.
  if (STAGING && STAGING->parent_path() == temp && std::filesystem::is_directory(*STAGING, ec))
    return *STAGING;
  std::string reason;
  STAGING = platform::make_private_folder(temp / (std::string(STAGING_PREFIX) + "XXXXXX"), reason);
  if (!STAGING)
    throw std::runtime_error(
        fmt::format("无法在临时目录创建私有文件夹: {}: {}", core::path_text(temp), reason));
  return *STAGING;
}

std::string source_url(const std::string& asset_url, const std::string& prefix) {
  return prefix.empty() ? asset_url : prefix + asset_url;
}

ProbeResult probe_source(const Source& source, const std::string& asset_url) {
  const Timings t = config().timings;
  const std::string url = guard_url(source_url(asset_url, source.prefix));
  const double started = core::mono_seconds();
  GetRequest req;
  req.url = url;
  // Range ends are inclusive, hence the minus one.
  req.headers = {{"Range", fmt::format("bytes=0-{}", PROBE_BYTES - 1)}};
  req.timeout = t.probe_timeout;
  req.deadline = t.probe_budget;
  std::uint64_t got = 0;
  bool over_budget = false;
  try {
    guarded_get(req, nullptr, [&](const char*, std::size_t size) {
      // A server may ignore Range and send more, so the count is capped at PROBE_BYTES, which also
      // keeps the subtraction from wrapping.
      got += std::min<std::uint64_t>(size, PROBE_BYTES - got);
      if (got >= PROBE_BYTES) return false;
      if (core::mono_seconds() - started >= t.probe_budget) {
        over_budget = true;
        return false;
      }
      return true;
    });
  } catch (const std::runtime_error&) {
    // A sample cut by the budget still measures; anything else below the minimum fails below.
    if (got < PROBE_MIN_BYTES || (!over_budget && core::mono_seconds() - started < t.probe_budget)) throw;
  }
  // Timed from before the request, so connecting and redirects lower the score: 300,000 bytes in
  // 1.5 s rate as 200,000 bytes per second.
  const double elapsed = std::max(MIN_ELAPSED, core::mono_seconds() - started);
  if (got < PROBE_MIN_BYTES) throw std::runtime_error(fmt::format("{} 测速样本不足", source.label));
  return ProbeResult{source, static_cast<double>(got) / elapsed};
}

std::vector<Source> rank_sources(const std::string& asset_url) {
  const Config cfg = config();
  const double now = core::mono_seconds();
  {
    std::lock_guard lock(SOURCE_CACHE_LOCK);
    if (auto it = SOURCE_CACHE.find(asset_url); it != SOURCE_CACHE.end() && it->second.expires > now) {
      return it->second.order;
    }
  }
  const std::vector<Source> sources = cfg.sources;
  auto race = std::make_shared<Race>();
  // Sized before the threads start, so a probe only fills its own slot and the vector never
  // reallocates under them.
  race->speeds.resize(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Probes still running at the end of the budget are left to finish alone; they only touch
    // their own shared race record.
    std::thread([race, i, src = sources[i], asset_url] {
      std::optional<double> speed;
      // An exception leaving a thread function would end the process. A failed probe leaves its
      // speed empty but still counts as finished, so the wait below need not run to its limit.
      try {
        speed = probe_source(src, asset_url).speed;
      } catch (const std::exception&) {
      }
      std::lock_guard lock(race->mu);
      race->speeds[i] = speed;
      ++race->finished;
      race->done.notify_all();
    }).detach();
  }
  std::vector<std::optional<double>> speeds;
  {
    std::unique_lock lock(race->mu);
    // A time-out is no error here: whatever speeds are in by then decide the order.
    race->done.wait_for(lock, std::chrono::duration<double>(cfg.timings.probe_budget),
                        [&] { return race->finished == static_cast<int>(sources.size()); });
    // Copied under the lock, because late probes may still write to the shared record.
    speeds = race->speeds;
  }
  std::vector<std::size_t> idx(sources.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  const bool any = std::any_of(speeds.begin(), speeds.end(), [](const auto& s) { return s.has_value(); });
  // With no speed at all the list order is returned uncached, so the next call races again.
  if (!any) return sources;
  // Fastest first, sources without a speed last, ties in list order: speeds of none, 5 and 9 give
  // the indices 2, 1, 0.
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    if (speeds[a] && speeds[b]) return *speeds[a] > *speeds[b];
    return speeds[a].has_value() && !speeds[b].has_value();
  });
  std::vector<Source> order;
  for (std::size_t i : idx) order.push_back(sources[i]);
  std::lock_guard lock(SOURCE_CACHE_LOCK);
  // `now` was read before the race, so the race uses up part of the entry's life: with a 300 s
  // life and a 4 s race, about 296 s remain.
  SOURCE_CACHE[asset_url] = CacheEntry{now + cfg.timings.source_cache_ttl, order};
  return order;
}

std::vector<Source> ordered_sources(const std::string& asset_url, bool speed_test,
                                    const std::optional<Source>& preferred) {
  std::vector<Source> order = speed_test ? rank_sources(asset_url) : config().sources;
  if (preferred) {
    // Label and prefix must both match; a preferred source that is not in the list is ignored.
    // With A, B, C and C preferred, the order becomes C, A, B.
    if (auto it = std::find(order.begin(), order.end(), *preferred); it != order.end()) {
      Source p = *it;
      order.erase(it);
      order.insert(order.begin(), std::move(p));
    }
  }
  return order;
}

Source download(const std::string& asset_url, const std::filesystem::path& dest,
                const DownloadOptions& options) {
  const std::filesystem::path target = guard_temp_path(dest);
  const Timings t = config().timings;
  std::optional<std::string> last_failure;
  for (const Source& src : ordered_sources(asset_url, options.speed_test, options.preferred)) {
    // A refused URL or a name that does not resolve ends the whole download.
    const std::string url = guard_url(source_url(asset_url, src.prefix));
    auto [file, tmp] = new_download_file();
    // Closes the file on every way out of the attempt, exceptions included.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> hold(file, &std::fclose);
    try {
      // Zero means the length is unknown; the completeness check below is then skipped.
      std::uint64_t expected = 0;
      std::uint64_t received = 0;
      std::string piece;
      piece.reserve(DOWNLOAD_PIECE);
      // Returning false from the body receiver only stops the reading and is not a failure to
      // guarded_get, so a write error is remembered here and thrown afterwards.
      bool write_failed = false;
      auto flush = [&] {
        if (piece.empty()) return true;
        if (std::fwrite(piece.data(), 1, piece.size(), hold.get()) != piece.size()) write_failed = true;
        received += piece.size();
        piece.clear();
        if (options.progress) options.progress(received, expected, src.label);
        return !write_failed;
      };
      GetRequest req;
      req.url = url;
      req.timeout = options.timeout;
      req.deadline = t.download_deadline;
      guarded_get(
          req,
          [&](const GetReply& head) {
            expected = head.content_length.value_or(0);
            if (options.progress) options.progress(0, expected, src.label);
            return true;
          },
          [&](const char* data, std::size_t size) {
            piece.append(data, size);
            return piece.size() < DOWNLOAD_PIECE || flush();
          });
      // Writes the tail that never filled a whole piece.
      flush();
      if (write_failed) throw std::runtime_error(fmt::format("写入下载文件失败: {}", core::path_text(tmp)));
      if (expected > 0 && received < expected) {
        throw std::runtime_error(fmt::format("下载不完整（{}/{} 字节）", received, expected));
      }
      // hold.reset() discards the result of fclose, so errors in buffered writes must surface
      // here. The file is closed before the rename because Windows generally refuses to rename an
      // open one.
      if (std::fflush(hold.get()) != 0) throw std::runtime_error("写入下载文件失败");
      hold.reset();
      if (received < options.min_size)
        throw std::runtime_error(fmt::format("下载内容异常（{} 字节）", received));
      // Comes last, so the destination never receives an attempt that failed a check. A failing
      // rename throws and moves on to the next source.
      std::filesystem::rename(tmp, target);
      return src;
    } catch (const std::exception& e) {
      last_failure = e.what();
    }
    // Closed first so that the removal also works on Windows; a failed removal is ignored.
    hold.reset();
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
  }
  // The fallback text is used only when the source list was empty, as each failed attempt records
  // its own reason.
  throw std::runtime_error(last_failure.value_or("所有下载源均失败"));
}

std::string sha256_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("无法读取文件: {}", core::path_text(path)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 不可用");
  std::vector<char> buf(HASH_PIECE);
  // The final short read sets the end and fail bits, which ends the loop only after its bytes are
  // hashed. bad() below then tells a real read error from the normal end.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  if (in.bad()) throw std::runtime_error(fmt::format("无法读取文件: {}", core::path_text(path)));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  // Two lower-case digits per byte, so 0x0a becomes "0a" and the 32 bytes give 64 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::optional<std::string> digest_from_sum_text(std::string_view text) {
  const std::string line = core::utf8_repair(text.substr(0, text.find('\n')));
  // `t` is a view into `line`, which must therefore outlive it.
  const std::string_view t = core::trim(line);
  if (t.empty()) return std::nullopt;
  // Only the first word of the first line counts, so a file name after the digest is dropped.
  // Lower case makes the result comparable with sha256_of.
  const std::string word = core::lower_ascii(t.substr(0, t.find_first_of(" \t\r\v\f")));
  const bool hex = word.size() == DIGEST_HEX && std::all_of(word.begin(), word.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  return hex ? std::optional<std::string>(word) : std::nullopt;
}

std::optional<std::string> fetch_sha256(const Asset& sum_asset, double timeout) {
  if (sum_asset.url.empty()) return std::nullopt;
  // Straight from the release's own address, never through a mirror: a mirror that could change
  // the asset could change its checksum beside it.
  try {
    GetRequest req;
    req.url = sum_asset.url;
    req.timeout = timeout;
    // `timeout` bounds the connection and each read, the deadline the whole request: 10 s gives 20
    // s in all.
    req.deadline = timeout * 2;
    return digest_from_sum_text(guarded_get_text(req, MAX_SUM_BYTES));
  } catch (const std::exception&) {
    // A failed request and a text without a digest look the same to the caller: no value.
    return std::nullopt;
  }
}

namespace testing {
void clear_source_cache() {
  std::lock_guard lock(SOURCE_CACHE_LOCK);
  SOURCE_CACHE.clear();
}
}  // namespace testing

}  // namespace vireon::update
