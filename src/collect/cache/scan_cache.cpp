#include "collect/cache/scan_cache.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "collect/job/scratch.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/read_only.hpp"

namespace vireon::collect::scan_cache {

namespace {

// ---- The store --------------------------------------------------------------------------------

struct Store : Entries {
  std::mutex lock;
  bool loaded = false;
  // True when the file on disk may differ from the store: a change since the last successful save,
  // or a load that did not find a usable file.
  bool dirty = true;
  std::optional<std::string> last_error;
  testing::FaultHook fault;
};

Store& store() {
  static Store s;
  return s;
}

std::atomic<bool>& enabled() {
  static std::atomic<bool> on{true};
  return on;
}

struct DirMemo {
  std::mutex lock;
  std::optional<fs::path> dir;
};
DirMemo& dir_memo() {
  static DirMemo m;
  return m;
}

std::int64_t now_seconds() {
  return static_cast<std::int64_t>(core::wall_seconds());
}

// Loads the file into `s` (lock held). Any failure leaves the store empty.
void load_locked(Store& s) {
  if (s.loaded) return;
  s.loaded = true;
  s.dirty = true;
  Entries read;
  if (!read_entries(cache_file(), read)) return;
  static_cast<Entries&>(s) = std::move(read);
  s.dirty = false;
}

// One attempt: the entries written to a temporary file renamed over the cache file.
std::optional<std::string> attempt_once(Store& s, int attempt) {
  return write_entries(s, cache_dir(), s.fault, attempt);
}

// An attempt that fails by an exception (no memory for a chunk, a folder that cannot be examined)
// fails like any other: the build that saves keeps its data.
std::optional<std::string> attempt_save(Store& s, int attempt) {
  try {
    return attempt_once(s, attempt);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown failure");
  }
}

// The path's bytes with every byte that does not belong to a valid UTF-8 sequence as '?'.
std::string replace_bad_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n > 1 && (i + n > s.size() || !core::utf8_valid(s.substr(i, n)))) n = 0;
    if (n == 0) {
      out += '?';
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

// ---- Public operations --------------------------------------------------------------------------

bool available() {
  return enabled().load();
}

void set_enabled(bool on) {
  enabled() = on;
}

fs::path cache_dir() {
  DirMemo& m = dir_memo();
  std::lock_guard g(m.lock);
  if (!m.dir) {
    fs::path dir = core::cache_dir();
    std::error_code ec;
    fs::path real = fs::canonical(dir, ec);
    m.dir = ec ? dir : real;
  }
  return *m.dir;
}

fs::path cache_file() {
  return cache_dir() / "scan-cache.json";
}

std::string fingerprint(std::vector<Triple> triples) {
  std::sort(triples.begin(), triples.end(), [](const Triple& a, const Triple& b) {
    if (a.path != b.path) return a.path < b.path;  // byte order of UTF-8 is code-point order
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns < b.mtime_ns;
    return a.size < b.size;
  });
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  std::string line;
  for (const Triple& t : triples) {
    line.clear();
    // A path that is no valid UTF-8 has each undecodable byte counted as "?".
    line += core::utf8_valid(t.path) ? t.path : replace_bad_utf8(t.path);
    line += '\x1f';
    put_int(line, t.mtime_ns);
    line += '\x1f';
    put_int(line, t.size);
    line += '\n';
    EVP_DigestUpdate(ctx, line.data(), line.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(ctx, md, &md_len);
  EVP_MD_CTX_free(ctx);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < md_len; ++i) {
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 15];
  }
  return out;
}

namespace {

struct PathMemo {
  std::shared_mutex lock;
  std::unordered_map<std::string, std::string> map;
};
PathMemo& path_memo() {
  static PathMemo memo;
  return memo;
}

// Resolves a path text: a file that is no link is its folder's canonical path (resolved once per
// folder) plus its name, one examination instead of one per path component; none when the caller
// has just seen that the path exists and is no link (`known_plain`).
std::string resolve(const std::string& path, bool known_plain) {
  const fs::path p = core::u8path(path);
  const fs::path name = p.filename();
  std::error_code ec;
  if (p.is_absolute() && p.has_parent_path() && p.parent_path() != p && !name.empty() && name != "." &&
      name != "..") {
    const bool plain = known_plain || [&] {
      const fs::file_status st = fs::symlink_status(p, ec);
      return !ec && fs::exists(st) && !fs::is_symlink(st);
    }();
    if (plain) {
      const fs::path folder = core::u8path(canonical(core::path_text(p.parent_path())));
      if (folder.is_absolute()) return core::path_text(folder / name);
    }
  }
  const fs::path real = fs::canonical(p, ec);
  return ec ? path : core::path_text(real);
}

std::string memo_canonical(const std::string& path, bool known_plain) {
  PathMemo& memo = path_memo();
  {
    std::shared_lock g(memo.lock);
    if (auto it = memo.map.find(path); it != memo.map.end()) return it->second;
  }
  std::string out = resolve(path, known_plain);
  std::unique_lock g(memo.lock);
  return memo.map.emplace(path, std::move(out)).first->second;
}

}  // namespace

std::string canonical(const std::string& path) {
  return memo_canonical(path, false);
}

std::vector<Triple> file_entries(const std::vector<std::string>& paths) {
  std::vector<Triple> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    // Nearly every listed path is a plain file: one examination that does not follow links gives
    // its time and size and shows that its canonical path needs no further look.
    if (const auto own = platform::own_file_info(core::u8path(p));
        own && own->kind == platform::FileKind::regular) {
      out.push_back({memo_canonical(p, true), own->modified_ns, static_cast<std::int64_t>(own->size)});
      continue;
    }
    const auto info = platform::file_info(core::u8path(p));
    if (!info) {
      out.push_back({p, -1, -1});
    } else {
      out.push_back({canonical(p), info->modified_ns, static_cast<std::int64_t>(info->size)});
    }
  }
  return out;
}

namespace {

// The key's stored records under `fp`, or under any fingerprint when `fp` is null.
std::optional<RecsText> source_text(const std::string& key, const std::string* fp) {
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
  auto it = s.sources.find(key);
  if (it == s.sources.end() || (fp != nullptr && it->second.fp != *fp)) return std::nullopt;
  return it->second.recs;
}

}  // namespace

// The text is never changed in place, so it is decoded outside the lock.
std::optional<std::vector<RecordTuple>> get_records(const std::string& key, const std::string& fp) {
  auto recs = source_text(key, &fp);
  if (!recs) return std::nullopt;
  return decode_tuples(*recs);
}

namespace {

// The key's records under `fp` (any fingerprint when null) as a shared block: decoded on the first
// ask (outside the lock) and kept beside the text while the entry stays, so later hits copy no text.
// The entry of `key` in `entries` (a map of the store) as a shared block when `matches` it: the
// kept block, else its text decoded outside the lock and kept while the entry still holds that text.
template <class Member, class Matches>
Block shared_block(Member entries, const std::string& key, Matches matches) {
  Store& s = store();
  RecsText text;
  {
    std::lock_guard g(s.lock);
    load_locked(s);
    auto it = (s.*entries).find(key);
    if (it == (s.*entries).end() || !matches(it->second)) return nullptr;
    if (it->second.block) return it->second.block;
    text = it->second.recs;
  }
  Block block = std::make_shared<const std::vector<R>>(decode_records(text));
  std::lock_guard g(s.lock);
  auto it = (s.*entries).find(key);
  if (it != (s.*entries).end() && it->second.recs.data == text.data) it->second.block = block;
  return block;
}

Block source_block(const std::string& key, const std::string* fp) {
  return shared_block(&Store::sources, key,
                      [fp](const SourceEntry& e) { return fp == nullptr || e.fp == *fp; });
}

}  // namespace

std::optional<std::vector<R>> get_scan_records(const std::string& key, const std::string& fp) {
  Block block = source_block(key, &fp);
  if (!block) return std::nullopt;
  return *block;
}

std::optional<std::vector<R>> get_last_scan_records(const std::string& key) {
  Block block = source_block(key, nullptr);
  if (!block) return std::nullopt;
  return *block;
}

namespace {

void put_records_text(const std::string& key, const std::string& fp, std::optional<RecsText> text) {
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
  s.dirty = true;
  s.verdicts.erase(key);
  if (!text || !core::utf8_valid(key) || !core::utf8_valid(fp)) {
    s.sources.erase(key);
    return;
  }
  s.sources.insert_or_assign(key, SourceEntry{fp, now_seconds(), std::move(*text)});
}

}  // namespace

void put_records(const std::string& key, const std::string& fp, const std::vector<RecordTuple>& recs) {
  put_records_text(key, fp, encode_recs(recs));
}

void put_scan_records(const std::string& key, const std::string& fp, const std::vector<R>& recs) {
  put_records_text(key, fp, encode_recs(recs));
}

void remember_verdict(const std::string& key, const std::string& note, const std::string& fp) {
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
  s.dirty = true;
  s.sources.erase(key);
  if (!core::utf8_valid(key) || !core::utf8_valid(note) || !core::utf8_valid(fp)) {
    s.verdicts.erase(key);
    return;
  }
  s.verdicts.insert_or_assign(key, VerdictEntry{note, now_seconds(), fp});
}

std::optional<std::string> get_verdict(const std::string& key, const std::string& fp) {
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
  auto it = s.verdicts.find(key);
  if (it == s.verdicts.end() || it->second.fp != fp) return std::nullopt;
  return it->second.note;
}

void forget(const std::string& key) {
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
  if (s.sources.erase(key) + s.verdicts.erase(key) > 0) s.dirty = true;
}

std::optional<FileEntry> get_file(const std::string& canonical_path) {
  Store& s = store();
  FileEntry out;
  RecsText recs;
  {
    std::lock_guard g(s.lock);
    load_locked(s);
    auto it = s.files.find(canonical_path);
    if (it == s.files.end()) return std::nullopt;
    const StoredFile& e = it->second;
    out.m = e.m;
    out.s = e.s;
    out.n = e.n;
    out.ph = e.ph;
    out.state = e.state;
    recs = e.recs;
  }
  out.recs = decode_tuples(recs);
  return out;
}

void put_file(const std::string& canonical_path, std::int64_t m, std::int64_t s_, std::int64_t n,
              const std::vector<RecordTuple>& recs, const std::optional<std::string>& ph,
              const std::optional<std::string>& state) {
  auto text = encode_recs(recs);
  const bool ok = text && core::utf8_valid(canonical_path) && s_ >= 0 && n >= 0 &&
                  (!ph || core::utf8_valid(*ph)) && (!state || valid_json_text(*state));
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
  s.dirty = true;
  if (!ok) {
    s.files.erase(canonical_path);
    return;
  }
  s.files.insert_or_assign(canonical_path, StoredFile{m, s_, n, ph, std::move(*text), state});
}

Block get_file_block(const std::string& canonical_path, std::int64_t m, std::int64_t s_) {
  return shared_block(&Store::files, canonical_path,
                      [m, s_](const StoredFile& e) { return e.m == m && e.s == s_; });
}

void put_file_block(const std::string& canonical_path, std::int64_t m, std::int64_t s_, Block block,
                    const std::optional<std::string>& ph, const std::optional<std::string>& state) {
  auto text = encode_recs(*block);
  const bool ok = text && core::utf8_valid(canonical_path) && s_ >= 0 && (!ph || core::utf8_valid(*ph)) &&
                  (!state || valid_json_text(*state));
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
  s.dirty = true;
  if (!ok) {
    s.files.erase(canonical_path);
    return;
  }
  const auto n = static_cast<std::int64_t>(block->size());
  s.files.insert_or_assign(canonical_path,
                           StoredFile{m, s_, n, ph, std::move(*text), state, std::move(block)});
}

void drop_file(const std::string& canonical_path) {
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
  if (s.files.erase(canonical_path) > 0) s.dirty = true;
}

void load() {
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
}

bool save() {
  Store& s = store();
  std::lock_guard g(s.lock);
  load_locked(s);
  // Nothing changed since the file was read or last written: it already holds this store.
  if (!s.dirty && platform::file_info(cache_file())) return true;
  auto first = attempt_save(s, 1);
  if (!first) {
    s.last_error.reset();
    s.dirty = false;
    return true;
  }
  s.last_error = "replace 失败: " + *first;
  if (auto second = attempt_save(s, 2)) {
    s.last_error = "重试替换也失败: " + *second;
    return false;
  }
  s.last_error.reset();
  s.dirty = false;
  return true;
}

std::optional<std::string> LAST_ERROR() {
  Store& s = store();
  std::lock_guard g(s.lock);
  return s.last_error;
}

Stats stats() {
  Store& s = store();
  Stats out;
  {
    std::lock_guard g(s.lock);
    load_locked(s);
    out.sources = s.sources.size();
    out.verdicts = s.verdicts.size();
    out.files = s.files.size();
    for (const auto& [key, e] : s.sources) out.records += e.recs.count;
  }
  const fs::path path = cache_file();
  out.path = core::path_text(path);
  if (auto info = platform::file_info(path); info && info->kind == platform::FileKind::regular)
    out.bytes = info->size;
  return out;
}

namespace testing {

void restart() {
  Store& s = store();
  {
    std::lock_guard g(s.lock);
    s.loaded = false;
    s.dirty = true;
    s.sources.clear();
    s.verdicts.clear();
    s.files.clear();
    s.last_error.reset();
  }
  std::lock_guard g(dir_memo().lock);
  dir_memo().dir.reset();
}

void set_fault_hook(FaultHook hook) {
  Store& s = store();
  std::lock_guard g(s.lock);
  s.fault = std::move(hook);
}

}  // namespace testing

}  // namespace vireon::collect::scan_cache
