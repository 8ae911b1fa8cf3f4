/*
 * Writes this machine's device file into a shared folder when needed and reads the files of the
 * other machines there. run does the writing, then calls read_peers, which filters the names,
 * reads the files on several threads through read_one and keeps one file per device. Problems with
 * a file become notes under its name, those with the folder or the write go under the empty name,
 * and the remaining files are still read. The last_ members describe the last successful write,
 * for comparison in the next run.
 */
#include "sync/exchange.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "platform/file_info.hpp"
#include "platform/read_only.hpp"
#include "sync/device_file.hpp"

namespace vireon::sync {

namespace {

namespace fs = std::filesystem;

constexpr unsigned MAX_READERS = 8;
constexpr std::size_t READ_CHUNK = std::size_t{1} << 20;

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// Every member of every record, in order: a build whose records hash as the last written ones
// leaves the file alone without encoding it.
std::uint64_t records_hash(const std::vector<core::R>& records) {
  // The result depends on record order and covers the members listed here; a member added to R but
  // not mixed in could change without the file being rewritten. std::hash may differ between runs
  // of the program, so the value must not be kept for a later one.
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&h](std::uint64_t v) {
    h ^= v;
    h *= 1099511628211ull;
  };
  const auto text = [&](const std::string& s) {
    mix(fnv1a(s));
    mix(s.size());
  };
  for (const core::R& r : records) {
    text(r.agent);
    text(r.date);
    text(r.session);
    text(r.model);
    text(r.key);
    text(r.project);
    for (const std::int64_t v : {r.inp, r.cw, r.cr, r.out, r.think, r.ts, r.cw_1h})
      mix(static_cast<std::uint64_t>(v));
    mix(r.tool_cost ? std::hash<double>{}(*r.tool_cost) : 0x5bd1e995u);
  }
  mix(records.size());
  return h;
}

bool same_file(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.kind == b.kind && a.size == b.size && a.modified_ns == b.modified_ns;
}

// After a read either device is set or note says why not.
struct Read {
  std::string name;
  std::optional<DecodedDevice> device;
  std::string note;
};

// One file read whole within the bound, and only when it did not change while it was read.
Read read_one(const fs::path& folder, const std::string& name, std::atomic<std::uint64_t>& budget) {
  Read out;
  out.name = name;
  const fs::path path = folder / core::u8path(name);
  const auto before = platform::own_file_info(path);
  if (!before || before->kind != platform::FileKind::regular) {
    out.note = "不是普通文件，已跳过";
    return out;
  }
  if (before->size > MAX_DEVICE_FILE_BYTES) {
    out.note = fmt::format("超过 {} MiB，已跳过", MAX_DEVICE_FILE_BYTES >> 20);
    return out;
  }
  // What all readers hold at once stays within the bound; a file that does not fit is skipped.
  std::uint64_t left = budget.load();
  // Another reader may take from the budget between load and exchange; left is then reloaded and
  // tested again. With 10 left and two files of 6, one reader leaves 4 and the other skips its
  // file. A share is not given back, even when the read then fails.
  do {
    if (before->size > left) {
      out.note = fmt::format("同步文件夹中的设备文件合计超过 {} MiB，已跳过", MAX_DEVICE_BYTES >> 20);
      return out;
    }
  } while (!budget.compare_exchange_weak(left, left - before->size));
  const platform::FileHandle file = platform::open_read_only(path, true);
  if (!file) {
    out.note = "无法读取，已跳过";
    return out;
  }
  std::string text;
  // The extra byte gives a file that grew room to show it: got then exceeds the size seen before.
  text.resize(static_cast<std::size_t>(before->size) + 1);
  std::size_t got = 0;
  for (;;) {
    // Once text is one byte past the limit, this resize adds nothing and the next test ends the
    // loop.
    if (got == text.size())
      text.resize(std::min<std::size_t>(text.size() + READ_CHUNK, MAX_DEVICE_FILE_BYTES + 1));
    if (got == text.size()) break;  // past the bound
    const std::ptrdiff_t n = platform::read_some(file, text.data() + got, text.size() - got);
    if (n < 0) {
      out.note = "读取失败，已跳过";
      return out;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  const auto after = platform::own_file_info(path);
  // Size and time before and after must agree, and the bytes read must add up to that size;
  // otherwise the text could mix two versions of the file.
  if (!after || !same_file(*before, *after) || got != before->size || got > MAX_DEVICE_FILE_BYTES) {
    out.note = "读取时正在被改写，下次构建再读";
    return out;
  }
  DecodeResult r = decode_device_file(text);
  if (r.problem == DecodeProblem::newer_format) {
    out.note = "设备文件" + r.why + "，已跳过";
  } else if (r.problem == DecodeProblem::broken) {
    out.note = "设备文件损坏或不完整（" + r.why + "），已跳过，下次构建再读";
  } else {
    out.device = std::move(r.device);
  }
  return out;
}

}  // namespace

// An empty own_id excludes no file. It needs its own test in the name filter, because as a prefix
// it would match every name.
ExchangeResult read_peers(const fs::path& folder, const std::string& own_id) {
  ExchangeResult result;
  const auto entries = platform::list_folder(folder);
  if (!entries) {
    result.notes[""] = "同步文件夹不存在或无法读取";
    return result;
  }
  std::vector<std::string> names;
  for (const platform::FolderEntry& e : *entries) {
    const std::string_view n = e.name;
    // The size test comes first so that the subtraction cannot wrap; a name that is nothing but
    // the suffix is passed over.
    if (n.size() <= DEVICE_SUFFIX.size() || n.substr(n.size() - DEVICE_SUFFIX.size()) != DEVICE_SUFFIX)
      continue;
    // This machine's own file and the copies a sync tool makes of it (`<id> (1).vireon`,
    // `<id>.sync-conflict-….vireon`) are never read back.
    if (!own_id.empty() && n.substr(0, own_id.size()) == own_id) continue;
    if (e.kind == platform::EntryKind::link_to_file || e.kind == platform::EntryKind::link_to_folder) {
      result.notes[e.name] = "是链接，不跟随，已跳过";
      continue;
    }
    if (e.kind != platform::EntryKind::file) continue;
    names.push_back(e.name);
  }
  // Sorting makes the choice of files beyond the limit, and the tie-break by name below,
  // independent of the listing's order.
  std::sort(names.begin(), names.end());
  if (names.size() > MAX_DEVICE_FILES) {
    for (std::size_t i = MAX_DEVICE_FILES; i < names.size(); ++i)
      result.notes[names[i]] = fmt::format("同步文件夹中的设备文件超过 {} 个，已跳过", MAX_DEVICE_FILES);
    names.resize(MAX_DEVICE_FILES);
  }

  // The files are read side by side; each reader takes the next name until none is left.
  std::vector<Read> reads(names.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> budget{MAX_DEVICE_BYTES};
  const auto work = [&] {
    // next++ hands out each index once, so each reader writes its own elements of reads and no
    // lock is needed.
    for (std::size_t i = next++; i < names.size(); i = next++) {
      // An exception leaving a thread's function would end the program.
      try {
        reads[i] = read_one(folder, names[i], budget);
      } catch (const std::exception& e) {
        reads[i] = Read{names[i], std::nullopt, std::string("读取失败，已跳过：") + e.what()};
      }
    }
  };
  // The calling thread counts as a reader: three files start two threads beside it. With no files,
  // work returns at once.
  const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(names.size(), MAX_READERS));
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < helpers; ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();

  // One file per device: the one written last (then the one with more records, then by name).
  std::map<std::string, std::size_t> best;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    Read& r = reads[i];
    if (!r.device) {
      result.notes[r.name] = r.note;
      continue;
    }
    const DeviceHeader& h = r.device->header;
    // A copy of this machine's file under an unrelated name gets past the name filter and is
    // caught here by its id.
    if (h.device_id == own_id) continue;
    auto [it, fresh] = best.try_emplace(h.device_id, i);
    if (fresh) continue;
    const DeviceHeader& o = reads[it->second].device->header;
    // Times are compared as text, which follows real time as long as they share one layout and
    // offset. On a full tie the earlier name stays.
    if (h.written_at > o.written_at || (h.written_at == o.written_at && h.records > o.records))
      it->second = i;
  }
  for (const auto& [id, i] : best) {
    Read& r = reads[i];
    Peer p;
    p.id = id;
    p.name = r.device->header.device_name;
    p.written_at = r.device->header.written_at;
    p.file = r.name;
    p.records = std::move(r.device->records);
    result.peers.push_back(std::move(p));
  }
  return result;
}

ExchangeResult Exchanger::run(const fs::path& folder, const std::string& device_id,
                              const std::string& device_name, const std::vector<core::R>& records,
                              double now) {
  if (folder.empty()) return {};
  std::optional<std::string> written;
  std::string write_note;
  std::error_code ec;
  // A folder that is not there (a drive not mounted, a sync tool not set up yet) is never made.
  if (!fs::is_directory(folder, ec)) {
    ExchangeResult r;
    r.notes[""] = "同步文件夹不存在或无法读取";
    return r;
  }
  if (!device_id.empty()) {
    const fs::path target = folder / core::u8path(device_id + std::string(DEVICE_SUFFIX));
    DeviceHeader h;
    h.device_id = device_id;
    h.device_name = device_name;
    h.written_at = core::cst_iso(now);
    const std::uint64_t hash = records_hash(records);
    const auto on_disk = platform::own_file_info(target);
    // The file's size and time are part of the test, so one that was deleted or replaced is
    // written again although the records are the same.
    const bool unchanged = target == last_path_ && hash == last_hash_ && device_name == last_name_ &&
                           on_disk && on_disk->size == last_size_ && on_disk->modified_ns == last_modified_;
    if (unchanged) {
      // Reports the time of the earlier write, the one the file still carries.
      written = last_written_;
    } else if (const auto err =
                   core::write_atomic(target, encode_device_file(h, records), ".vireon-", ".tmp")) {
      // The last_ members stay as they were, so the same records are tried again on the next run.
      write_note = "无法写入本机的设备文件：" + *err;
      core::log::warning("{}", write_note);
    } else {
      const auto info = platform::own_file_info(target);
      last_path_ = target;
      last_hash_ = hash;
      last_name_ = device_name;
      // A size of 0 cannot match a file written here, so a failed lookup leads to a rewrite next
      // time.
      last_size_ = info ? info->size : 0;
      last_modified_ = info ? info->modified_ns : 0;
      last_written_ = h.written_at;
      written = h.written_at;
    }
  }
  ExchangeResult result = read_peers(folder, device_id);
  result.written_at = written;
  if (!write_note.empty()) result.notes[""] = write_note;
  return result;
}

}  // namespace vireon::sync
