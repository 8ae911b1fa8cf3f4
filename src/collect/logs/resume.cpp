#include "collect/logs/resume.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "collect/job/read_failure.hpp"
#include "collect/job/scratch.hpp"
#include "platform/read_only.hpp"

namespace vireon::collect::logscan {

namespace {

std::atomic<std::uint64_t> read_total{0};

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// The bytes a log's parsed prefix is read through to be hashed, reused from file to file.
constexpr std::size_t PREFIX_CHUNK = std::size_t{1} << 20;
struct PrefixBuffer {
  std::vector<char> bytes;
};

Digest new_sha256() {
  Digest d(EVP_MD_CTX_new());
  if (d && EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr) != 1) d.reset();
  return d;
}

std::string hex_of(const unsigned char* p, unsigned n) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(HEX[p[i] >> 4]);
    out.push_back(HEX[p[i] & 15]);
  }
  return out;
}

// The hex digest of what `d` has taken so far, leaving `d` able to take more.
std::optional<std::string> peek_hex(EVP_MD_CTX* d) {
  Digest copy(EVP_MD_CTX_new());
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), d) != 1) return std::nullopt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_DigestFinal_ex(copy.get(), md, &n) != 1) return std::nullopt;
  return hex_of(md, n);
}

}  // namespace

ResumedRead read_resumed(const fs::path& path, const Resume& from, std::int64_t hash_s,
                         LineSplitter& splitter, const ResumedLine& on_line) {
  ResumedRead out;
  const platform::FileHandle file = open_scan_file(path);  // throws when there but unreadable
  if (!file) {
    out.how = Resumed::unreadable;
    return out;
  }
  Digest sha = new_sha256();
  const std::int64_t start = from.start;
  std::int64_t pos = 0;
  bool verified = from.verify_s == 0;
  bool changed = false, eof = false;

  // Feeds the digest up to `hash_s` bytes; on crossing `verify_s` the stored hash is compared with
  // the digest of exactly that many bytes.
  auto hash = [&](const char* p, std::int64_t n) {
    while (n > 0 && sha && pos < hash_s) {
      std::int64_t take = std::min(n, hash_s - pos);
      if (!verified) take = std::min(take, from.verify_s - pos);
      if (EVP_DigestUpdate(sha.get(), p, static_cast<std::size_t>(take)) != 1) {
        sha.reset();
        break;
      }
      p += take;
      n -= take;
      pos += take;
      if (!verified && pos == from.verify_s) {
        verified = true;
        const auto got = peek_hex(sha.get());
        if (!got || *got != from.verify_ph) changed = true;
      }
    }
    pos += n;  // bytes past hash_s, or after a digest failure
    if (!sha && !verified) changed = true;
  };
  std::int64_t last_end = start;
  // The bytes before `start` are read through the thread's prefix buffer, only hashed.
  std::optional<Scratch<PrefixBuffer>> skip;
  if (start > 0) skip.emplace();
  auto fill = [&](char* dst, std::size_t cap) -> std::ptrdiff_t {
    while (pos < start) {
      std::vector<char>& skip_buf = (*skip)->bytes;
      skip_buf.resize(PREFIX_CHUNK);
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(PREFIX_CHUNK, start - pos));
      const std::ptrdiff_t got = platform::read_some(file, skip_buf.data(), want);
      if (got <= 0) {
        changed = true;
        return -1;
      }
      hash(skip_buf.data(), got);
      if (changed) return -1;
    }
    const std::ptrdiff_t got = platform::read_some(file, dst, cap);
    if (got < 0) return -1;
    if (got == 0) {
      if (!verified) changed = true;  // shorter than the stored prefix
      if (changed) return -1;
      eof = true;
      return 0;
    }
    for (std::ptrdiff_t i = got; i > 0; --i) {
      if (dst[i - 1] == '\n' || dst[i - 1] == '\r') {
        last_end = pos + i;
        break;
      }
    }
    hash(dst, got);
    out.parsed += static_cast<std::uint64_t>(got);
    if (changed) return -1;
    return got;
  };
  const bool ok = splitter.run(fill, Ends::universal, true, [&](std::string_view raw) {
    if (!changed) on_line(raw, eof);
  });
  read_total.fetch_add(out.parsed, std::memory_order_relaxed);
  if (changed) {
    out.how = Resumed::prefix_changed;
    return out;
  }
  out.last_end = last_end;
  if (sha && pos >= hash_s) out.ph = peek_hex(sha.get());
  if (!ok) read_failed(path, "读取中途出错");  // never a short count taken for the whole log
  return out;
}

std::uint64_t resumed_bytes() {
  return read_total.load();
}

std::optional<std::string> prefix_sha256(const fs::path& path, std::int64_t bytes) {
  if (bytes < 0) return std::nullopt;
  const platform::FileHandle file = platform::open_read_only(path, true);
  if (!file) return std::nullopt;
  Digest sha = new_sha256();
  if (!sha) return std::nullopt;
  std::vector<char> buf(PREFIX_CHUNK);
  std::int64_t left = bytes;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, PREFIX_CHUNK));
    const std::ptrdiff_t got = platform::read_some(file, buf.data(), want);
    if (got <= 0) return std::nullopt;  // shorter than asked, or unreadable
    if (EVP_DigestUpdate(sha.get(), buf.data(), static_cast<std::size_t>(got)) != 1) return std::nullopt;
    left -= got;
  }
  return peek_hex(sha.get());
}

}  // namespace vireon::collect::logscan
