#include "history/history.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/sqlite.hpp"

namespace vireon::history {

namespace sql = core::sql;

namespace {

std::atomic<bool> g_enabled{true};

// The number in the database header that says the file is this program's history, and the
// layout's version; any other file under the name is foreign and moved aside.
constexpr std::int64_t APP_ID = 0x56524859;  // "VRHY"
constexpr std::int64_t LAYOUT = 1;
constexpr int BUSY_WAIT_MS = 5000;
// From this many records a fold's digests are made on several threads.
constexpr std::size_t PARALLEL_DIGEST = 20000;
constexpr std::size_t DIGEST_THREADS = 4;
// A fold that wrote more records than this checkpoints the log into the database at once.
constexpr std::size_t BIG_WRITE = 20000;

constexpr const char* SCHEMA = R"sql(
CREATE TABLE names(id INTEGER PRIMARY KEY, text TEXT NOT NULL UNIQUE);
CREATE TABLE sources(id INTEGER PRIMARY KEY, agent TEXT NOT NULL, session TEXT NOT NULL,
  digest INTEGER NOT NULL, records INTEGER NOT NULL, present INTEGER NOT NULL,
  first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL, UNIQUE(agent, session));
CREATE TABLE records(source INTEGER NOT NULL, n INTEGER NOT NULL, key INTEGER NOT NULL,
  date INTEGER NOT NULL, model INTEGER NOT NULL, project INTEGER NOT NULL, ts INTEGER NOT NULL,
  inp INTEGER NOT NULL, cw INTEGER NOT NULL, cr INTEGER NOT NULL, out INTEGER NOT NULL,
  think INTEGER NOT NULL, cw_1h INTEGER NOT NULL, tool_cost REAL,
  PRIMARY KEY(source, n)) WITHOUT ROWID;
CREATE TABLE limits(agent TEXT NOT NULL, window TEXT NOT NULL, window_minutes INTEGER NOT NULL,
  used_percent REAL NOT NULL, resets_at INTEGER NOT NULL, seen_at INTEGER NOT NULL,
  PRIMARY KEY(agent, window));
CREATE TABLE meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);
INSERT INTO meta VALUES('generation', 0);
)sql";

// A 64-bit hash eight bytes at a time (multiply and fold): the digest of a source's records and
// the stored form of a record's key. Stable across platforms and versions, since digests are
// stored; it tells changes apart, it is no defence against a made-up collision.
struct Hash {
  // Four independent lanes, so that consecutive words do not wait for each other's multiply.
  std::uint64_t lane[4] = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL,
                           0x082efa98ec4e6c89ULL};
  unsigned next = 0;
  void word(std::uint64_t w) {
    std::uint64_t& h = lane[next++ & 3];
    h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 29;
  }
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, b + i, sizeof w);  // both targets are little-endian
      word(w);
    }
    std::uint64_t tail = 0;
    for (int k = 0; i < n; ++i, ++k) tail |= static_cast<std::uint64_t>(b[i]) << (8 * k);
    word(tail ^ (static_cast<std::uint64_t>(n & 7) << 56));
  }
  void text(std::string_view s) {
    word(s.size());
    bytes(s.data(), s.size());
  }
  void num(std::int64_t v) { word(static_cast<std::uint64_t>(v)); }
  std::uint64_t value() const {
    std::uint64_t h = next;
    for (const std::uint64_t l : lane) {
      h = (h ^ l) * 0x9e3779b97f4a7c15ULL;
      h ^= h >> 32;
    }
    return h;
  }
};

std::int64_t key_hash(std::string_view key) {
  if (key.empty()) return 0;
  Hash h;
  h.bytes(key.data(), key.size());
  const std::uint64_t v = h.value();
  return static_cast<std::int64_t>(v == 0 ? 1 : v);
}

void digest_record(Hash& h, const R& r) {
  h.text(r.key);
  h.text(r.date);
  h.text(r.model);
  h.text(r.project);
  for (const std::int64_t v : {r.ts, r.inp, r.cw, r.cr, r.out, r.think, r.cw_1h}) h.num(v);
  if (r.tool_cost) {
    double d = *r.tool_cost;
    std::int64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    h.num(1);
    h.num(bits);
  } else {
    h.num(0);
  }
}

// A source as the run's records name it, without copying their texts.
struct SourceView {
  std::string_view agent, session;
  bool operator==(const SourceView&) const = default;
};
std::uint64_t source_hash_of(const SourceView& v) {
  Hash h;
  h.text(v.agent);
  h.text(v.session);
  return h.value();
}

constexpr const char* SAME_HASH = "历史中两个来源的散列相同，本次不用历史";

struct SourceRow {
  std::int64_t id = 0;
  std::int64_t digest = 0;
  std::int64_t records = 0;
  bool present = false;
  std::string agent, session;
};
// The stored sources by the 64-bit hash of their agent and session (source_hash_of), which is what
// identifies a source inside a fold: reading every record's texts a second time to tell sources
// apart would cost as much as the rest of a fold that finds nothing new. Two sources of one hash
// (about one chance in 10^10 for a hundred thousand sources) are caught where their texts are read
// anyway, and the history is then left out of that build with a warning.
using Stored = std::unordered_map<std::uint64_t, SourceRow>;

// Codes that say the file itself is no usable database: it is moved aside and made anew. Every
// other failure (a lock held past the wait, a full disk, no permission) leaves the file alone.
bool damaged(int code) {
  const int primary = code & 0xff;
  return primary == 11 /* SQLITE_CORRUPT */ || primary == 26 /* SQLITE_NOTADB */;
}

std::int64_t single_int(sqlite3* db, std::string_view text) {
  sql::Statement st(db, text);
  return st.step() ? st.integer(0) : 0;
}

}  // namespace

void set_enabled(bool on) noexcept {
  g_enabled.store(on);
}

bool enabled() noexcept {
  return g_enabled.load();
}

struct Store::Impl {
  sql::Connection db;
  // The names table in memory: text -> id and id -> text.
  std::unordered_map<std::string, std::int64_t> ids;
  std::unordered_map<std::int64_t, std::string> texts;
  // The sources table in memory, valid while `data_version` is what SQLite last said (it changes
  // when another connection writes): a fold with nothing new then runs no statement but that one.
  Stored stored;
  std::optional<std::int64_t> data_version;
  // The records of the sources that are gone, as last read, with the payload's mark for them.
  std::vector<R> retained;
  Json retained_list = Json::array();
  bool retained_stale = true;

  // Reads the sources and names afresh when another connection has written since the last read.
  void refresh() {
    const std::int64_t v = single_int(db.get(), "PRAGMA data_version");
    if (data_version && *data_version == v) return;
    stored.clear();
    sql::Statement q(db.get(), "SELECT id, agent, session, digest, records, present FROM sources");
    while (q.step()) {
      SourceRow row{q.integer(0),      q.integer(3),           q.integer(4),
                    q.integer(5) != 0, std::string(q.text(1)), std::string(q.text(2))};
      const std::uint64_t key = source_hash_of(SourceView{row.agent, row.session});
      if (!stored.emplace(key, std::move(row)).second) throw std::runtime_error(SAME_HASH);
    }
    ids.clear();
    texts.clear();
    sql::Statement names(db.get(), "SELECT id, text FROM names");
    while (names.step()) {
      std::string text(names.text(1));
      ids.emplace(text, names.integer(0));
      texts.emplace(names.integer(0), std::move(text));
    }
    data_version = v;
    retained_stale = true;
  }

  void read_retained();

  std::int64_t name_id(std::string_view text, sql::Statement& insert) {
    auto it = ids.find(std::string(text));
    if (it != ids.end()) return it->second;
    insert.reset();
    insert.bind(1, text);
    insert.step();
    const std::int64_t id = single_int(db.get(), "SELECT last_insert_rowid()");
    ids.emplace(std::string(text), id);
    texts.emplace(id, std::string(text));
    return id;
  }
};

Store::Store(fs::path file) : file_(std::move(file)) {}
Store::~Store() = default;

namespace {

void move_aside(const fs::path& file, const std::string& why) {
  std::error_code ec;
  fs::path bad = file;
  bad += ".bad";
  fs::remove(bad, ec);
  fs::rename(file, bad, ec);
  for (const char* side : {"-wal", "-shm"}) {
    fs::path p = file;
    p += side;
    std::error_code e2;
    fs::remove(p, e2);
  }
  core::log::warning("历史数据库无法使用，已移到 {} 并重新建立: {}", core::path_text(bad), why);
}

// Opens the history, making it when new. Throws sql::Error; `foreign` set when the file is there
// but is no history of this program.
sql::Connection open_history(const fs::path& file, bool& foreign) {
  foreign = false;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  sql::Opened o = sql::open_writer(file);
  if (o.code != sql::OK) throw sql::Error(sql::message(o.db.get(), o.code), o.code);
  sql::busy_timeout(o.db.get(), BUSY_WAIT_MS);
  // The program's files are the user's alone; SQLite gives the write-ahead log and its index the
  // database file's mode.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  sqlite3* db = o.db.get();
  const std::int64_t app = single_int(db, "PRAGMA application_id");
  const std::int64_t tables = single_int(db, "SELECT count(*) FROM sqlite_master");
  if (app == 0 && tables == 0) {
    sql::exec(db, "PRAGMA journal_mode=WAL");
    sql::Transaction t(db);
    sql::exec(db, SCHEMA);
    sql::exec(db, fmt::format("PRAGMA application_id={}", APP_ID));
    sql::exec(db, fmt::format("PRAGMA user_version={}", LAYOUT));
    t.commit();
  } else if (app != APP_ID || single_int(db, "PRAGMA user_version") != LAYOUT) {
    foreign = true;
    return nullptr;
  } else {
    sql::exec(db, "PRAGMA journal_mode=WAL");
  }
  sql::exec(db, "PRAGMA synchronous=NORMAL");
  // The write-ahead log is cut back after a checkpoint instead of keeping the size of the largest
  // write (the first fold of a big home).
  sql::exec(db, "PRAGMA journal_size_limit=4194304");
  return std::move(o.db);
}

}  // namespace

bool Store::open_locked() {
  if (impl_) return true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      bool foreign = false;
      sql::Connection db = open_history(file_, foreign);
      if (foreign) {
        db.reset();
        move_aside(file_, "不是本程序的历史数据库");
        continue;
      }
      auto impl = std::make_unique<Impl>();
      impl->db = std::move(db);
      impl->refresh();
      impl_ = std::move(impl);
      return true;
    } catch (const sql::Error& e) {
      if (!damaged(e.code()) || attempt > 0) throw;
      move_aside(file_, e.what());
    }
  }
  return false;
}

void Store::Impl::read_retained() {
  retained.clear();
  sql::Statement q(
      db.get(),
      "SELECT s.agent, s.session, r.key, r.date, r.model, r.project, r.ts, r.inp, r.cw, r.cr, r.out, "
      "r.think, r.cw_1h, r.tool_cost FROM sources s JOIN records r ON r.source = s.id WHERE s.present = 0 "
      "ORDER BY s.id, r.n");
  while (q.step()) {
    R r;
    r.agent = std::string(q.text(0));
    r.session = std::string(q.text(1));
    const std::int64_t key = q.integer(2);
    if (key != 0) r.key = fmt::format("history:{:016x}", static_cast<std::uint64_t>(key));
    r.date = texts[q.integer(3)];
    r.model = texts[q.integer(4)];
    r.project = texts[q.integer(5)];
    r.ts = q.integer(6);
    r.inp = q.integer(7);
    r.cw = q.integer(8);
    r.cr = q.integer(9);
    r.out = q.integer(10);
    r.think = q.integer(11);
    r.cw_1h = q.integer(12);
    if (q.type(13) != sql::Type::null) r.tool_cost = q.real(13);
    retained.push_back(std::move(r));
  }
  // The page's mark: per agent, what the history keeps for sources that are gone.
  struct Kept {
    std::int64_t records = 0, tokens = 0;
    std::set<std::string_view> sessions;
  };
  std::map<std::string, Kept> kept;
  for (const R& r : retained) {
    Kept& k = kept[r.agent];
    ++k.records;
    k.tokens = core::add_sat(k.tokens, r.total());
    k.sessions.insert(r.session);
  }
  retained_list = Json::array();
  for (const auto& [agent, k] : kept) {
    Json e = Json::object();
    e["agent"] = agent;
    e["records"] = k.records;
    e["sessions"] = static_cast<std::int64_t>(k.sessions.size());
    e["tokens"] = k.tokens;
    retained_list.push_back(std::move(e));
  }
  retained_stale = false;
}

namespace {

// One source of the run: its records in run order and their digest.
struct RunSource {
  SourceView view;
  std::vector<const R*> records;
  std::int64_t digest = 0;
  std::uint64_t hash = 0;  // source_hash_of(view)
};

// Runs `part(from, to)` over [0, n): on up to DIGEST_THREADS threads when n is large, each taking
// an equal share; where no thread can be had, this one does the rest.
template <typename Part>
void in_parts(std::size_t n, const Part& part) {
  const std::size_t lanes = n < PARALLEL_DIGEST ? 1 : DIGEST_THREADS;
  const std::size_t share = (n + lanes - 1) / lanes;
  std::vector<std::thread> threads;
  std::size_t from = share;
  try {
    for (; from < n; from += share) threads.emplace_back(part, from, std::min(n, from + share));
  } catch (const std::system_error&) {
    part(from, n);
  }
  part(0, std::min(n, share));
  for (std::thread& t : threads) t.join();
}

// Whether the stored row already holds the run's source as it is.
bool same(const SourceRow& row, const RunSource& src) {
  return row.present && row.digest == src.digest &&
         row.records == static_cast<std::int64_t>(src.records.size());
}

}  // namespace

Folded Store::fold(const std::vector<R>& run, double now) {
  std::lock_guard<std::mutex> lock(mu_);
  Folded out;
  out.member = Json::object();
  out.member["enabled"] = true;
  const auto now_s = static_cast<std::int64_t>(now);

  // Each record's digest and its source's hash, on several threads for a large run: reading every
  // record is most of what a fold that finds nothing new does.
  std::vector<std::uint64_t> record_hash(run.size()), source_hash(run.size());
  in_parts(run.size(), [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      Hash h;
      digest_record(h, run[i]);
      record_hash[i] = h.value();
      source_hash[i] = source_hash_of(SourceView{run[i].agent, run[i].session});
    }
  });
  // The run's records by source, in run order.
  std::unordered_map<std::uint64_t, std::size_t> source_at;
  std::vector<RunSource> sources;
  std::vector<Hash> digests;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto [it, fresh] = source_at.try_emplace(source_hash[i], sources.size());
    if (fresh) {
      sources.push_back(RunSource{SourceView{run[i].agent, run[i].session}, {}, 0, source_hash[i]});
      digests.emplace_back();
    }
    sources[it->second].records.push_back(&run[i]);
    digests[it->second].num(static_cast<std::int64_t>(record_hash[i]));
  }
  for (std::size_t k = 0; k < sources.size(); ++k)
    sources[k].digest = static_cast<std::int64_t>(digests[k].value());

  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (!open_locked()) throw sql::Error("历史数据库无法建立", 0);
      Impl& im = *impl_;
      sqlite3* db = im.db.get();
      im.refresh();
      // Nothing new (the same sources, all there as stored): nothing is written.
      const auto changed = [&] {
        std::size_t present = 0;
        for (const auto& [id, row] : im.stored) present += row.present ? 1 : 0;
        if (present != sources.size()) return true;
        for (const RunSource& src : sources) {
          const auto it = im.stored.find(src.hash);
          if (it == im.stored.end() || !same(it->second, src)) return true;
        }
        return false;
      };
      if (changed()) {
        sql::Transaction t(db);
        im.refresh();  // another program may have written before the lock was ours
        sql::Statement add_name(db, "INSERT INTO names(text) VALUES(?)");
        sql::Statement add_source(db,
                                  "INSERT INTO sources(agent, session, digest, records, present, first_seen, "
                                  "last_seen) VALUES(?, ?, ?, ?, 1, ?, ?)");
        sql::Statement set_source(
            db, "UPDATE sources SET digest = ?, records = ?, present = 1, last_seen = ? WHERE id = ?");
        sql::Statement set_present(db, "UPDATE sources SET present = ?, last_seen = ? WHERE id = ?");
        sql::Statement drop_records(db, "DELETE FROM records WHERE source = ?");
        sql::Statement add_record(
            db,
            "INSERT INTO records(source, n, key, date, model, project, ts, inp, cw, cr, out, "
            "think, cw_1h, tool_cost) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        bool retained_changed = false;
        std::size_t written = 0;  // records
        Stored next = im.stored;
        for (const RunSource& src : sources) {
          const auto n = static_cast<std::int64_t>(src.records.size());
          auto it = next.find(src.hash);
          if (it != next.end() &&
              (it->second.agent != src.view.agent || it->second.session != src.view.session))
            throw std::runtime_error(SAME_HASH);
          if (it != next.end() && same(it->second, src)) continue;  // seen again as it was
          std::int64_t source = 0;
          if (it != next.end() && it->second.digest == src.digest && it->second.records == n) {
            // Back after being gone, unchanged: counted from the run again.
            set_present.reset();
            set_present.bind(1, std::int64_t{1});
            set_present.bind(2, now_s);
            set_present.bind(3, it->second.id);
            set_present.step();
            it->second.present = true;
            retained_changed = true;
            continue;
          }
          if (it == next.end()) {
            add_source.reset();
            add_source.bind(1, src.view.agent);
            add_source.bind(2, src.view.session);
            add_source.bind(3, src.digest);
            add_source.bind(4, n);
            add_source.bind(5, now_s);
            add_source.bind(6, now_s);
            add_source.step();
            source = single_int(db, "SELECT last_insert_rowid()");
            it = next.emplace(src.hash, SourceRow{source, src.digest, n, true, std::string(src.view.agent),
                                                  std::string(src.view.session)})
                     .first;
          } else {
            source = it->second.id;
            if (!it->second.present) retained_changed = true;
            drop_records.reset();
            drop_records.bind(1, source);
            drop_records.step();
            set_source.reset();
            set_source.bind(1, src.digest);
            set_source.bind(2, n);
            set_source.bind(3, now_s);
            set_source.bind(4, source);
            set_source.step();
            it->second.digest = src.digest;
            it->second.records = n;
            it->second.present = true;
          }
          written += src.records.size();
          std::int64_t k = 0;
          for (const R* r : src.records) {
            add_record.reset();
            add_record.bind(1, source);
            add_record.bind(2, k++);
            add_record.bind(3, key_hash(r->key));
            add_record.bind(4, im.name_id(r->date, add_name));
            add_record.bind(5, im.name_id(r->model, add_name));
            add_record.bind(6, im.name_id(r->project, add_name));
            add_record.bind(7, r->ts);
            add_record.bind(8, r->inp);
            add_record.bind(9, r->cw);
            add_record.bind(10, r->cr);
            add_record.bind(11, r->out);
            add_record.bind(12, r->think);
            add_record.bind(13, r->cw_1h);
            if (r->tool_cost) {
              add_record.bind(14, *r->tool_cost);
            } else {
              add_record.bind_null(14);
            }
            add_record.step();
          }
        }
        // Stored sources the run did not find: kept, and counted from the history from now on.
        for (auto& [hash, row] : next) {
          if (!row.present || source_at.count(hash) != 0) continue;
          set_present.reset();
          set_present.bind(1, std::int64_t{0});
          set_present.bind(2, now_s);
          set_present.bind(3, row.id);
          set_present.step();
          row.present = false;
          retained_changed = true;
        }
        if (retained_changed) sql::exec(db, "UPDATE meta SET v = v + 1 WHERE k = 'generation'");
        t.commit();
        im.stored = std::move(next);
        if (retained_changed) im.retained_stale = true;
        if (written > BIG_WRITE) sql::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
      }
      if (im.retained_stale) im.read_retained();

      std::int64_t records = 0;
      for (const auto& [id, row] : im.stored) records += row.records;
      out.member["records"] = records;
      out.member["sources"] = static_cast<std::int64_t>(im.stored.size());
      out.member["retained"] = im.retained_list;
      out.member["mark"] = RETAINED_MARK;
      out.retained = im.retained;
      return out;
    } catch (const std::exception& e) {
      const auto* se = dynamic_cast<const sql::Error*>(&e);
      impl_.reset();
      if (se != nullptr && damaged(se->code()) && attempt == 0) {
        move_aside(file_, e.what());
        continue;
      }
      core::log::warning("历史数据库本次未能使用: {}", e.what());
      out.member["error"] = e.what();
      out.retained.clear();
      return out;
    }
  }
  return out;
}

void Store::record_limits(const std::vector<collect::RateLimit>& limits) {
  if (limits.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  try {
    if (!open_locked()) return;
    sqlite3* db = impl_->db.get();
    sql::Transaction t(db);
    sql::Statement put(db,
                       "INSERT INTO limits VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(agent, window) DO UPDATE SET "
                       "window_minutes = excluded.window_minutes, used_percent = excluded.used_percent, "
                       "resets_at = excluded.resets_at, seen_at = excluded.seen_at WHERE excluded.seen_at >= "
                       "limits.seen_at");
    for (const collect::RateLimit& l : limits) {
      put.reset();
      put.bind(1, std::string_view(l.agent));
      put.bind(2, std::string_view(l.window));
      put.bind(3, l.window_minutes);
      put.bind(4, l.used_percent);
      put.bind(5, l.resets_at);
      put.bind(6, l.seen_at);
      put.step();
    }
    t.commit();
  } catch (const std::exception& e) {
    impl_.reset();
    core::log::warning("历史数据库未能记下额度: {}", e.what());
  }
}

std::vector<collect::RateLimit> Store::limits() {
  std::vector<collect::RateLimit> out;
  std::lock_guard<std::mutex> lock(mu_);
  try {
    std::error_code ec;
    if (!impl_ && !fs::exists(file_, ec)) return out;  // reading makes no database
    if (!open_locked()) return out;
    sql::Statement q(impl_->db.get(),
                     "SELECT agent, window, window_minutes, used_percent, resets_at, seen_at FROM limits "
                     "ORDER BY agent, window_minutes");
    while (q.step()) {
      out.push_back(collect::RateLimit{std::string(q.text(0)), std::string(q.text(1)), q.integer(2),
                                       q.real(3), q.integer(4), q.integer(5)});
    }
  } catch (const std::exception& e) {
    impl_.reset();
    core::log::warning("历史数据库未能读出额度: {}", e.what());
    out.clear();
  }
  return out;
}

bool Store::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  impl_.reset();
  bool ok = true;
  for (const char* side : {"", "-wal", "-shm"}) {
    fs::path p = file_;
    p += side;
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) ok = false;
  }
  if (ok) core::log::info("历史已清除: {}", core::path_text(file_));
  return ok;
}

Store& default_store() {
  // One store per file for the life of the process: the state folder is worked out afresh on every
  // call (a test moves it), and a store once handed out is never destroyed under its caller.
  static std::mutex mu;
  static std::map<fs::path, std::unique_ptr<Store>> stores;
  const fs::path file = core::state_dir() / FILE_NAME;
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = stores[file];
  if (!slot) slot = std::make_unique<Store>(file);
  return *slot;
}

Folded fold_build(const std::vector<R>& run, double now) {
  if (!enabled()) {
    Folded off;
    off.member = Json::object();
    off.member["enabled"] = false;
    return off;
  }
  return default_store().fold(run, now);
}

}  // namespace vireon::history
