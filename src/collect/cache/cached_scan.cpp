#include "collect/cache/cached_scan.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "collect/cache/scan_cache.hpp"
#include "collect/job/file_pool.hpp"
#include "collect/job/read_failure.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/file_info.hpp"
#include "platform/read_only.hpp"

namespace vireon::collect {

std::vector<std::string> Listing::flattened() const {
  std::vector<std::string> out = json;
  out.insert(out.end(), db.begin(), db.end());
  return out;
}

std::string real_path(const std::string& path) {
  return scan_cache::canonical(path);
}

namespace {

// The record of a tuple that is not used afterwards: its texts move instead of being copied, which
// matters for tens of thousands of records handed over on one thread.
R take_record(RecordTuple&& t) {
  R r = core::make_r(std::move(t.agent), std::move(t.date), std::move(t.session), t.model,
                     {t.inp, t.cw, t.cr, t.out, t.think, t.cw_1h}, {}, std::move(t.key));
  r.ts = t.ts;
  r.project = std::move(t.project);
  r.tool_cost = t.tool_cost;
  return r;
}

}  // namespace

// ---- Per-file caching ---------------------------------------------------------------------------

namespace {

Block block_of(std::vector<RecordTuple>&& tuples) {
  std::vector<R> recs;
  recs.reserve(tuples.size());
  for (RecordTuple& t : tuples) recs.push_back(take_record(std::move(t)));
  return std::make_shared<const std::vector<R>>(std::move(recs));
}

}  // namespace

std::vector<Block> file_blocks(const std::vector<fs::path>& files, const ResumableParser& parser) {
  std::vector<Block> blocks(files.size());
  const bool cache = scan_cache::available();
  // Examining, looking up and parsing all run on the pool's threads, each writing its own slot: a
  // warm file costs one examination and one lookup, the block it hands out is the stored one.
  parse_in_order(
      files.size(),
      [&](std::size_t i) -> std::vector<RecordTuple> {
        const fs::path& file = files[i];
        if (!cache) {
          // Size 0: nothing is stored, so no prefix is hashed.
          blocks[i] = block_of(parser(file, 0, nullptr).recs);
          return {};
        }
        const auto info = platform::file_info(file);
        if (!info) return {};  // vanished or unreadable: contributes nothing
        const std::string key = real_path(core::path_text(file));
        const auto size = static_cast<std::int64_t>(info->size);
        if (Block hit = scan_cache::get_file_block(key, info->modified_ns, size)) {
          CACHE_STATS().file_hit.fetch_add(1);
          blocks[i] = std::move(hit);
          return {};
        }
        CACHE_STATS().file_miss.fetch_add(1);
        std::optional<scan_cache::FileEntry> grown = scan_cache::get_file(key);
        if (grown && (!grown->ph || !grown->state || grown->s <= 0 || grown->s > size)) grown.reset();
        FileParse parsed = parser(file, size, grown ? &*grown : nullptr);
        blocks[i] = block_of(std::move(parsed.recs));
        const auto after = platform::file_info(file);
        if (after && after->modified_ns == info->modified_ns &&
            static_cast<std::int64_t>(after->size) == size) {
          scan_cache::put_file_block(key, info->modified_ns, size, blocks[i], parsed.ph, parsed.state);
        }
        return {};
      },
      [](std::size_t, std::vector<RecordTuple>&&) {});
  return blocks;
}

std::vector<Block> file_blocks(const std::vector<fs::path>& files, const FileParser& parser) {
  return file_blocks(files, [&parser](const fs::path& file, std::int64_t, const scan_cache::FileEntry*) {
    return FileParse{parser(file), std::nullopt, std::nullopt};
  });
}

std::vector<R> concat_blocks(const std::vector<Block>& blocks) {
  std::size_t n = 0;
  for (const Block& b : blocks) n += b ? b->size() : 0;
  std::vector<R> out;
  out.reserve(n);
  for (const Block& b : blocks) {
    if (b) out.insert(out.end(), b->begin(), b->end());
  }
  return out;
}

std::vector<R> file_cached(const std::vector<fs::path>& files, const FileParser& parser) {
  return concat_blocks(file_blocks(files, parser));
}

namespace {

struct Combined {
  std::vector<Block> from;  // the blocks it was made of, kept alive so no address is reused
  Block result;
};
struct CombinedMemo {
  std::mutex lock;
  std::map<std::string, Combined> by_key;
};
CombinedMemo& combined_memo() {
  static CombinedMemo m;
  return m;
}

}  // namespace

Block combine_blocks(const std::string& key, std::vector<Block> blocks, const Combine& combine) {
  CombinedMemo& memo = combined_memo();
  {
    std::lock_guard g(memo.lock);
    auto it = memo.by_key.find(key);
    if (it != memo.by_key.end() && it->second.from == blocks) return it->second.result;
  }
  Block result = std::make_shared<const std::vector<R>>(combine(blocks));
  std::lock_guard g(memo.lock);
  memo.by_key.insert_or_assign(key, Combined{std::move(blocks), result});
  return result;
}

namespace {
std::atomic<std::size_t>& cut_value() {
  static std::atomic<std::size_t> v{MAX_REG_FILES};
  return v;
}
}  // namespace

void set_file_cut(std::size_t files) {
  cut_value().store(files);
}

std::size_t file_cut() {
  return cut_value().load();
}

// ---- Listings -----------------------------------------------------------------------------------

namespace {

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> endings) {
  for (const std::string_view e : endings) {
    if (name.size() >= e.size() && name.substr(name.size() - e.size()) == e) return true;
  }
  return false;
}

bool kind_accepts(RootKind kind, std::string_view lower_name) {
  switch (kind) {
    case RootKind::jsonl:
      return ends_with_any(lower_name, {".jsonl", ".ndjson"});
    case RootKind::db:
      return ends_with_any(lower_name, {".db", ".sqlite", ".sqlite3"});
    case RootKind::both:
      return ends_with_any(lower_name, {".jsonl", ".ndjson", ".json", ".zstd", ".db", ".sqlite", ".sqlite3"});
  }
  return false;
}

bool is_database_name(std::string_view lower_name) {
  return kind_accepts(RootKind::db, lower_name);
}

// A database is read together with its write-ahead log and shared-memory index, so a change that
// has only reached those files still changes the fingerprint. The path is a copy: it may be an
// element of `out`, which grows here.
void add_companions(std::string db_path, std::vector<std::string>& out) {
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string companion = db_path + suffix;
    if (platform::file_info(core::u8path(companion))) out.push_back(std::move(companion));
  }
}

}  // namespace

bool is_skip_dir(std::string_view folder_name) {
  const std::string lower = core::lower_ascii(folder_name);
  for (const std::string_view d : SKIP_DIRS) {
    if (lower == d) return true;
  }
  return false;
}

bool SeenPaths::insert(const std::string& path) {
  std::string key = real_path(path);
  if (!set_.insert(key).second) return false;
  canonical.push_back(std::move(key));
  return true;
}

bool walk_listing(const fs::path& root, const std::function<bool(std::string_view lower_name)>& accept,
                  std::size_t max_files, std::vector<std::string>& out, SeenPaths* seen) {
  std::size_t taken = 0;
  std::vector<std::string> pending{core::path_text(root)};
  std::vector<std::string> subfolders;
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    const auto entries = platform::list_folder(core::u8path(folder));
    if (!entries) {
      check_folder_failure(core::u8path(folder));  // throws unless missing, no folder, or closed to us
      continue;
    }
    if (folder.empty() || folder.back() != '/') folder += '/';
    subfolders.clear();
    for (const platform::FolderEntry& entry : *entries) {
      // Linked folders are never entered, so link loops cannot trap the walk.
      if (entry.kind == platform::EntryKind::link_to_folder) continue;
      if (entry.kind == platform::EntryKind::folder) {
        if (!is_skip_dir(entry.name)) subfolders.push_back(folder + entry.name);
        continue;
      }
      if (entry.kind != platform::EntryKind::file && entry.kind != platform::EntryKind::link_to_file)
        continue;
      if (!accept(core::lower_ascii(entry.name))) continue;
      std::string path = folder + entry.name;
      if (seen != nullptr && !seen->insert(path)) continue;
      if (taken == max_files) return true;  // one more than the cut allows: the listing is short
      ++taken;
      out.push_back(std::move(path));
    }
    // Depth-first in listing order: the first subfolder is walked next.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(std::move(*it));
  }
  return false;
}

fs::path expand_root(std::string_view templ) {
  constexpr std::string_view APPDATA_MARK = "~AppData";
  std::string rest(templ);
  fs::path base;
  if (rest.starts_with(APPDATA_MARK)) {
    base = APPDATA();
    rest.erase(0, APPDATA_MARK.size());
  } else if (rest.starts_with("~")) {
    base = HOME();
    rest.erase(0, 1);
  }
  // Any further "~" stands for the home folder too; separators are the platform's.
  std::string expanded;
  for (const char c : rest) {
    if (c == '~') {
      expanded += core::path_text(HOME());
    } else {
      expanded += c;
    }
  }
  while (!expanded.empty() && expanded.front() == '/') expanded.erase(0, 1);
  if (base.empty()) return core::u8path(expanded).make_preferred();
  return (base / core::u8path(expanded)).make_preferred();
}

Listing hand_files(const std::vector<HandRoot>& roots) {
  Listing listing;
  for (const HandRoot& root : roots) {
    const fs::path path = expand_root(root.templ);
    const auto info = platform::file_info(path);
    if (!info) continue;
    if (info->kind == platform::FileKind::regular) {
      listing.json.push_back(core::path_text(path));
      if (root.kind != RootKind::jsonl) add_companions(core::path_text(path), listing.json);
      continue;
    }
    if (info->kind != platform::FileKind::directory) continue;
    std::vector<std::string> files;
    const bool cut = walk_listing(
        path, [kind = root.kind](std::string_view name) { return kind_accepts(kind, name); }, file_cut(),
        files);
    listing.limited = listing.limited || cut;
    for (std::string& f : files) {
      const bool db = root.kind != RootKind::jsonl &&
                      is_database_name(core::lower_ascii(core::path_text(core::u8path(f).filename())));
      listing.json.push_back(std::move(f));
      if (db) add_companions(listing.json.back(), listing.json);
    }
  }
  return listing;
}

Listing place_files(const std::vector<Place>& places) {
  Listing listing;
  for (const Place& place : places) {
    const auto info = platform::file_info(place.path);
    if (!info) continue;
    if (info->kind == platform::FileKind::regular) {
      listing.json.push_back(core::path_text(place.path));
      if (place.kind != Place::Kind::log_folder) add_companions(core::path_text(place.path), listing.json);
      continue;
    }
    if (info->kind != platform::FileKind::directory) continue;
    std::vector<std::string> files;
    const std::string ending = core::lower_ascii(place.ending);
    const auto accept = [&](std::string_view name) {
      if (place.kind == Place::Kind::log_folder) return name.ends_with(ending);
      return kind_accepts(RootKind::both, name);
    };
    const bool cut = walk_listing(place.path, accept, file_cut(), files);
    listing.limited = listing.limited || cut;
    for (std::string& f : files) {
      const bool db = is_database_name(core::lower_ascii(core::path_text(core::u8path(f).filename())));
      listing.json.push_back(std::move(f));
      if (db) add_companions(listing.json.back(), listing.json);
    }
  }
  return listing;
}

// ---- Source-level caching -----------------------------------------------------------------------

namespace {

// The verdict of files that gave no usage: how many there are (databases without their -wal and
// -shm companions), so the dashboard can tell "nothing there" from "not understood".
std::string no_usage_note(const std::vector<std::string>& files) {
  std::size_t n = 0;
  for (const std::string& f : files) {
    if (!f.ends_with("-wal") && !f.ends_with("-shm")) ++n;
  }
  return "找到 " + std::to_string(n) + " 个文件，未识别出用量格式";
}

constexpr const char* STALE_NOTE = "本次扫描失败，沿用上次成功扫描的结果";

// A source whose listing or scan failed: its error, and the records of its last complete scan (whatever
// fingerprint they were stored under) marked stale, so a passing failure neither empties the
// source on the dashboard nor leaves anything new in the store.
ScanResult failed_scan(const std::string& key, std::string error) {
  ScanResult result;
  if (auto old = scan_cache::get_last_scan_records(key); old && !old->empty()) {
    result.records = std::move(*old);
    skip_notes::set(key, STALE_NOTE);
    ScanMeta meta = ScanMeta::object();
    meta["缓存"] = "扫描失败，沿用上次结果";
    result.meta = std::move(meta);
  }
  result.error = std::move(error);
  return result;
}

std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "扫描失败";
  }
}

ScanMeta cache_meta(const char* verdict, const std::string* note) {
  ScanMeta meta = ScanMeta::object();
  meta["缓存"] = verdict;
  if (note != nullptr) meta["说明"] = *note;
  return meta;
}

}  // namespace

ScanResult cached_scan(const std::string& source_key, const ListingFn& list, const ListingScanner& scan) {
  // A source read on another home (LinuxHomeScope) keeps its entry and its notes apart.
  const std::string key = scoped_key(source_key);
  // A note left by an earlier build must not outlive this one's answer.
  skip_notes::erase(key);
  Listing listing;
  try {
    listing = list();
  } catch (const ReadFailure& e) {
    return failed_scan(key, e.what());  // a folder that could not be listed: files would be missing
  } catch (...) {
    listing = {};  // another failing listing counts as an empty one: the scanner runs anyway
  }
  const std::vector<std::string> flat = listing.flattened();
  // A cut listing does not cover every file the scanner reads, so a stored answer could be stale:
  // the scanner runs, and per-file scanners answer each unchanged file from its own entry.
  const std::string fp = flat.empty() || listing.limited
                             ? std::string()
                             : scan_cache::fingerprint(scan_cache::file_entries(flat));
  const bool cacheable = !fp.empty();
  if (cacheable) {
    if (auto note = scan_cache::get_verdict(key, fp)) {
      CACHE_STATS().verdict.fetch_add(1);
      skip_notes::set(key, *note);
      return {{}, cache_meta("命中同指纹判定", &*note)};
    }
    if (auto recs = scan_cache::get_scan_records(key, fp)) {
      CACHE_STATS().hit.fetch_add(1);
      return {std::move(*recs), cache_meta("命中（文件未变化）", nullptr)};
    }
  } else {
    scan_cache::forget(key);
  }
  CACHE_STATS().miss.fetch_add(1);
  ScanResult result;
  try {
    result = scan(listing);
  } catch (...) {
    return failed_scan(key, failure_text(std::current_exception()));
  }
  // A scan that survived a failure is no complete answer: nothing is stored for it.
  if (!cacheable || result.error) return result;
  const std::optional<std::string> left = skip_notes::get(key);
  if (result.records.empty()) {
    const std::string note = left && !left->empty() ? *left : no_usage_note(flat);
    skip_notes::set(key, note);
    scan_cache::remember_verdict(key, note, fp);
  } else if (!left) {
    scan_cache::put_scan_records(key, fp, result.records);
  }
  return result;
}

ScanResult cached_scan(const std::string& key, const ListingFn& list, const Scanner& scan) {
  return cached_scan(key, list, [&scan](const Listing&) { return scan(); });
}

Scanner cached_hand(const std::string& name, Scanner scan) {
  if (!scan_cache::available()) return scan;
  const HandSource* source = hand_source(name);
  if (source == nullptr) return scan;
  // The places are read when the scan runs, so the base folders of that moment count.
  return [name, places = source->places, scan = std::move(scan)] {
    return cached_scan(
        name, [places] { return place_files(places()); }, scan);
  };
}

}  // namespace vireon::collect
