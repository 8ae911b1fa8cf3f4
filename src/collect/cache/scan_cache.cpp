#include "collect/cache/scan_cache.hpp"

#include <openssl/evp.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"

namespace vireon::collect::scan_cache {

namespace {

namespace od = simdjson::ondemand;
constexpr std::size_t PAD = simdjson::SIMDJSON_PADDING;

// ---- Stored records ---------------------------------------------------------------------------

// An entry's records as the compact JSON array text the file holds. Loaded entries point into the
// loaded file's buffer, new ones own their text; either way the bytes after `len` stay readable for
// the parser's padding. The text is decoded only when the entry is asked for, and written back
// verbatim by save, so a store of millions of records costs about its file size in memory.
struct RecsText {
  std::shared_ptr<const std::string> owner;
  const char* data = nullptr;
  std::size_t len = 0;
  std::size_t count = 0;
  std::size_t padded() const { return static_cast<std::size_t>(owner->data() + owner->size() - data); }
  std::string_view text() const { return {data, len}; }
};

struct SourceEntry {
  std::string fp;
  std::int64_t saved_at = 0;
  RecsText recs;
};

struct VerdictEntry {
  std::string note;
  std::int64_t saved_at = 0;
  std::string fp;
};

struct StoredFile {
  std::int64_t m = 0, s = 0, n = 0;
  std::optional<std::string> ph;
  RecsText recs;
  std::optional<std::string> state;  // JSON text, verbatim
};

// Strings as the file writes them: compact, non-ASCII as is, only what JSON requires escaped.
void put_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      static constexpr char HEX[] = "0123456789abcdef";
      out += "\\u00";
      out += HEX[u >> 4];
      out += HEX[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

void put_int(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool texts_valid(const RecordTuple& t) {
  return core::utf8_valid(t.agent) && core::utf8_valid(t.date) && core::utf8_valid(t.session) &&
         core::utf8_valid(t.model) && core::utf8_valid(t.key);
}

// The records as stored text; nullopt when a text is not valid UTF-8 (such records would make the
// whole file unreadable, so their entry is not stored and the file is parsed again next time).
std::optional<RecsText> encode_recs(const std::vector<RecordTuple>& recs) {
  auto text = std::make_shared<std::string>();
  std::string& out = *text;
  out.reserve(recs.size() * 96 + 2 + PAD);
  out += '[';
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const RecordTuple& t = recs[i];
    if (!texts_valid(t)) return std::nullopt;
    if (i > 0) out += ',';
    out += '[';
    put_string(out, t.agent);
    out += ',';
    put_string(out, t.date);
    out += ',';
    put_string(out, t.session);
    out += ',';
    put_string(out, t.model);
    for (const std::int64_t v : {t.inp, t.cw, t.cr, t.out, t.think}) {
      out += ',';
      put_int(out, v);
    }
    out += ',';
    put_string(out, t.key);
    out += ']';
  }
  out += ']';
  const std::size_t len = out.size();
  out.append(PAD, '\0');
  RecsText r;
  r.data = text->data();
  r.len = len;
  r.count = recs.size();
  r.owner = std::move(text);
  return r;
}

// Reads one stored record: an array of exactly ten values, texts at 0-3 and 9, whole numbers that
// are not negative at 4-8. Anything else makes the entry count as absent.
bool decode_record(od::value v, RecordTuple* out) {
  od::array a;
  if (v.get_array().get(a) != simdjson::SUCCESS) return false;
  std::size_t i = 0;
  RecordTuple t;
  std::string* texts[] = {&t.agent, &t.date, &t.session, &t.model};
  std::int64_t* counts[] = {&t.inp, &t.cw, &t.cr, &t.out, &t.think};
  for (auto el : a) {
    od::value x;
    if (el.get(x) != simdjson::SUCCESS) return false;
    if (i < 4 || i == 9) {
      std::string_view s;
      if (x.get_string().get(s) != simdjson::SUCCESS) return false;
      if (out != nullptr) (i == 9 ? t.key : *texts[i]) = s;
    } else if (i < 9) {
      std::int64_t n = 0;
      if (x.get_int64().get(n) != simdjson::SUCCESS || n < 0) return false;
      *counts[i - 4] = n;
    } else {
      return false;  // an eleventh value
    }
    ++i;
  }
  if (i != FIELDS) return false;
  if (out != nullptr) *out = std::move(t);
  return true;
}

// Parses a stored record array; counts it into `count` and fills `out` when given. False when the
// text is no array of valid records.
bool decode_recs(const char* data, std::size_t len, std::size_t padded, std::size_t* count,
                 std::vector<RecordTuple>* out) {
  thread_local od::parser parser;
  od::document doc;
  if (parser.iterate(data, len, padded).get(doc) != simdjson::SUCCESS) return false;
  od::array a;
  if (doc.get_array().get(a) != simdjson::SUCCESS) return false;
  std::size_t n = 0;
  for (auto el : a) {
    od::value v;
    if (el.get(v) != simdjson::SUCCESS) return false;
    RecordTuple t;
    if (!decode_record(v, out != nullptr ? &t : nullptr)) return false;
    if (out != nullptr) out->push_back(std::move(t));
    ++n;
  }
  if (count != nullptr) *count = n;
  return true;
}

std::vector<RecordTuple> decode(const RecsText& r) {
  std::vector<RecordTuple> out;
  out.reserve(r.count);
  // Validated at load or written by encode_recs: decoding cannot fail here.
  if (!decode_recs(r.data, r.len, r.padded(), nullptr, &out)) out.clear();
  return out;
}

// ---- The store --------------------------------------------------------------------------------

struct Store {
  std::mutex lock;
  bool loaded = false;
  // True when the file on disk may differ from the store: a change since the last successful save,
  // or a load that did not find a usable file.
  bool dirty = true;
  std::map<std::string, SourceEntry> sources;
  std::map<std::string, VerdictEntry> verdicts;
  std::map<std::string, StoredFile> files;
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

// An entry member read as text; false when it is not a string.
bool get_text(od::value v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  out = s;
  return true;
}

// A record array member: its text kept as a view into the loaded buffer, after checking every
// record.
bool get_recs(od::value v, const std::shared_ptr<const std::string>& buf, RecsText& out) {
  od::array a;
  if (v.get_array().get(a) != simdjson::SUCCESS) return false;
  std::string_view raw;
  if (a.raw_json().get(raw) != simdjson::SUCCESS) return false;
  // raw_json leaves trailing white space in; the array ends at its last ']'.
  while (!raw.empty() && raw.back() != ']') raw.remove_suffix(1);
  out.owner = buf;
  out.data = raw.data();
  out.len = raw.size();
  return decode_recs(out.data, out.len, out.padded(), &out.count, nullptr);
}

// The text of any value as it stands in the document.
bool raw_value(od::value v, std::string_view& raw) {
  od::json_type type;
  if (v.type().get(type) != simdjson::SUCCESS) return false;
  if (type == od::json_type::object) {
    od::object o;
    return v.get_object().get(o) == simdjson::SUCCESS && o.raw_json().get(raw) == simdjson::SUCCESS;
  }
  if (type == od::json_type::array) {
    od::array a;
    return v.get_array().get(a) == simdjson::SUCCESS && a.raw_json().get(raw) == simdjson::SUCCESS;
  }
  raw = v.raw_json_token();
  return true;
}

bool read_source(od::value v, const std::shared_ptr<const std::string>& buf, SourceEntry& e) {
  od::object o;
  if (v.get_object().get(o) != simdjson::SUCCESS) return false;
  bool fp = false, recs = false;
  for (auto f : o) {
    std::string_view k;
    od::value x;
    if (f.unescaped_key().get(k) != simdjson::SUCCESS || f.value().get(x) != simdjson::SUCCESS) return false;
    if (k == "fp") {
      fp = get_text(x, e.fp);
      if (!fp) return false;
    } else if (k == "saved_at") {
      if (x.get_int64().get(e.saved_at) != simdjson::SUCCESS) e.saved_at = 0;
    } else if (k == "recs") {
      recs = get_recs(x, buf, e.recs);
      if (!recs) return false;
    }
  }
  return fp && recs;
}

bool read_verdict(od::value v, VerdictEntry& e) {
  od::object o;
  if (v.get_object().get(o) != simdjson::SUCCESS) return false;
  bool note = false, fp = false;
  for (auto f : o) {
    std::string_view k;
    od::value x;
    if (f.unescaped_key().get(k) != simdjson::SUCCESS || f.value().get(x) != simdjson::SUCCESS) return false;
    if (k == "note") {
      note = get_text(x, e.note);
      if (!note) return false;
    } else if (k == "saved_at") {
      if (x.get_int64().get(e.saved_at) != simdjson::SUCCESS) e.saved_at = 0;
    } else if (k == "fp") {
      fp = get_text(x, e.fp);
      if (!fp) return false;
    }
  }
  return note && fp;
}

bool read_file_entry(od::value v, const std::shared_ptr<const std::string>& buf, StoredFile& e) {
  od::object o;
  if (v.get_object().get(o) != simdjson::SUCCESS) return false;
  bool m = false, s = false, n = false, recs = false;
  for (auto f : o) {
    std::string_view k;
    od::value x;
    if (f.unescaped_key().get(k) != simdjson::SUCCESS || f.value().get(x) != simdjson::SUCCESS) return false;
    if (k == "m") {
      m = x.get_int64().get(e.m) == simdjson::SUCCESS;
      if (!m) return false;
    } else if (k == "s") {
      s = x.get_int64().get(e.s) == simdjson::SUCCESS && e.s >= 0;
      if (!s) return false;
    } else if (k == "n") {
      n = x.get_int64().get(e.n) == simdjson::SUCCESS && e.n >= 0;
      if (!n) return false;
    } else if (k == "ph") {
      bool null = false;
      if (x.is_null().get(null) == simdjson::SUCCESS && null) {
        e.ph.reset();
      } else {
        std::string ph;
        if (!get_text(x, ph)) return false;
        e.ph = std::move(ph);
      }
    } else if (k == "recs") {
      recs = get_recs(x, buf, e.recs);
      if (!recs) return false;
    } else if (k == "st") {
      std::string_view raw;
      if (!raw_value(x, raw)) return false;
      while (!raw.empty() &&
             (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t'))
        raw.remove_suffix(1);
      e.state = std::string(raw);
    }
  }
  return m && s && n && recs;
}

// Reads one of the three entry maps. A wrong-typed entry is left out; a broken document fails.
template <typename Entry, typename Read>
bool read_map(od::value v, std::map<std::string, Entry>& out, Read&& read) {
  bool null = false;
  if (v.is_null().get(null) == simdjson::SUCCESS && null) return true;
  od::object o;
  if (v.get_object().get(o) != simdjson::SUCCESS) return true;  // wrong type: as if missing
  for (auto f : o) {
    std::string_view k;
    od::value x;
    if (f.unescaped_key().get(k) != simdjson::SUCCESS || f.value().get(x) != simdjson::SUCCESS) return false;
    Entry e;
    if (read(x, e)) out.insert_or_assign(std::string(k), std::move(e));
  }
  return true;
}

// Loads the file into `s` (lock held). Any failure leaves the store empty.
void load_locked(Store& s) {
  if (s.loaded) return;
  s.loaded = true;
  s.dirty = true;
  const fs::path path = cache_file();
  auto file = platform::file_info(path);
  if (!file || file->kind != platform::FileKind::regular) return;
  auto bytes = core::read_file(path);
  if (!bytes) return;
  const std::size_t len = bytes->size();
  bytes->append(PAD, '\0');
  std::shared_ptr<const std::string> buf = std::make_shared<const std::string>(std::move(*bytes));

  std::map<std::string, SourceEntry> sources;
  std::map<std::string, VerdictEntry> verdicts;
  std::map<std::string, StoredFile> files;
  bool fmt_ok = false;
  od::parser parser;
  od::document doc;
  if (parser.iterate(buf->data(), len, buf->size()).get(doc) != simdjson::SUCCESS) return;
  od::object root;
  if (doc.get_object().get(root) != simdjson::SUCCESS) return;
  for (auto f : root) {
    std::string_view k;
    od::value x;
    if (f.unescaped_key().get(k) != simdjson::SUCCESS || f.value().get(x) != simdjson::SUCCESS) return;
    if (k == "fmt") {
      std::int64_t fmt = 0;
      fmt_ok = x.get_int64().get(fmt) == simdjson::SUCCESS && fmt == FMT;
      if (!fmt_ok) return;  // another version: nothing of it is used
    } else if (k == "sources") {
      if (!read_map(x, sources, [&](od::value v, SourceEntry& e) { return read_source(v, buf, e); })) return;
    } else if (k == "verdicts") {
      if (!read_map(x, verdicts, read_verdict)) return;
    } else if (k == "files") {
      if (!read_map(x, files, [&](od::value v, StoredFile& e) { return read_file_entry(v, buf, e); })) return;
    }
  }
  if (!fmt_ok) return;
  // One key may not hold both records and a verdict: a file that breaks this keeps neither.
  for (auto it = sources.begin(); it != sources.end();) {
    if (verdicts.erase(it->first) > 0) {
      it = sources.erase(it);
    } else {
      ++it;
    }
  }
  s.sources = std::move(sources);
  s.verdicts = std::move(verdicts);
  s.files = std::move(files);
  s.dirty = false;
}

// ---- Saving -----------------------------------------------------------------------------------

constexpr std::size_t CHUNK = std::size_t{1} << 20;

// Writes the store through `w` in chunks of about a megabyte.
class ChunkWriter {
 public:
  ChunkWriter(platform::TempFileWriter& w, const testing::FaultHook& fault, int attempt)
      : w_(w), fault_(fault), attempt_(attempt) {
    buf_.reserve(CHUNK + 4096);
  }
  std::string& buf() { return buf_; }
  // Appends a large text without copying it into the buffer first.
  std::optional<std::string> big(std::string_view text) {
    if (auto e = flush()) return e;
    return emit(text);
  }
  std::optional<std::string> maybe_flush() { return buf_.size() >= CHUNK ? flush() : std::nullopt; }
  std::optional<std::string> flush() {
    if (buf_.empty()) return std::nullopt;
    auto e = emit(buf_);
    buf_.clear();
    return e;
  }

 private:
  std::optional<std::string> emit(std::string_view text) {
    if (fault_) {
      if (auto e = fault_(attempt_, "write")) return e;
    }
    return w_.write(text);
  }
  platform::TempFileWriter& w_;
  const testing::FaultHook& fault_;
  int attempt_;
  std::string buf_;
};

std::optional<std::string> write_store(Store& s, ChunkWriter& out) {
  std::string& b = out.buf();
  b += "{\"fmt\":";
  put_int(b, FMT);
  b += ",\"sources\":{";
  bool first = true;
  for (const auto& [key, e] : s.sources) {
    if (!first) b += ',';
    first = false;
    put_string(b, key);
    b += ":{\"fp\":";
    put_string(b, e.fp);
    b += ",\"saved_at\":";
    put_int(b, e.saved_at);
    b += ",\"recs\":";
    if (auto err = e.recs.len >= CHUNK ? out.big(e.recs.text()) : (b += e.recs.text(), std::nullopt))
      return err;
    b += '}';
    if (auto err = out.maybe_flush()) return err;
  }
  b += "},\"verdicts\":{";
  first = true;
  for (const auto& [key, e] : s.verdicts) {
    if (!first) b += ',';
    first = false;
    put_string(b, key);
    b += ":{\"note\":";
    put_string(b, e.note);
    b += ",\"saved_at\":";
    put_int(b, e.saved_at);
    b += ",\"fp\":";
    put_string(b, e.fp);
    b += '}';
    if (auto err = out.maybe_flush()) return err;
  }
  b += "},\"files\":{";
  first = true;
  for (const auto& [path, e] : s.files) {
    if (!first) b += ',';
    first = false;
    put_string(b, path);
    b += ":{\"m\":";
    put_int(b, e.m);
    b += ",\"s\":";
    put_int(b, e.s);
    b += ",\"n\":";
    put_int(b, e.n);
    b += ",\"ph\":";
    if (e.ph) {
      put_string(b, *e.ph);
    } else {
      b += "null";
    }
    b += ",\"recs\":";
    if (auto err = e.recs.len >= CHUNK ? out.big(e.recs.text()) : (b += e.recs.text(), std::nullopt))
      return err;
    if (e.state) {
      b += ",\"st\":";
      b += *e.state;
    }
    b += '}';
    if (auto err = out.maybe_flush()) return err;
  }
  b += "}}";
  return out.flush();
}

// One attempt: create the temporary file, write the store, rename it over the cache file.
std::optional<std::string> attempt_save(Store& s, int attempt) {
  if (s.fault) {
    if (auto e = s.fault(attempt, "create")) return e;
  }
  const fs::path dir = cache_dir();
  platform::TempFileWriter w(dir, "sc-", ".tmp");
  if (w.create_error()) return w.create_error();
  ChunkWriter out(w, s.fault, attempt);
  if (auto e = write_store(s, out)) return e;  // the writer removes its file
  if (s.fault) {
    if (auto e = s.fault(attempt, "replace")) return e;
  }
  return w.commit(dir / "scan-cache.json");
}

bool valid_json_text(const std::string& text) {
  thread_local simdjson::dom::parser p;
  return core::utf8_valid(text) && p.parse(text).error() == simdjson::SUCCESS;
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
    fs::path dir = core::state_dir();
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

std::string canonical(const std::string& path) {
  struct Memo {
    std::shared_mutex lock;
    std::unordered_map<std::string, std::string> map;
  };
  static Memo memo;
  {
    std::shared_lock g(memo.lock);
    if (auto it = memo.map.find(path); it != memo.map.end()) return it->second;
  }
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(path), ec);
  std::string out = ec ? path : real.string();
  std::unique_lock g(memo.lock);
  return memo.map.emplace(path, std::move(out)).first->second;
}

std::vector<Triple> file_entries(const std::vector<std::string>& paths) {
  std::vector<Triple> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    const auto info = platform::file_info(p);
    if (!info) {
      out.push_back({p, -1, -1});
    } else {
      out.push_back({canonical(p), info->modified_ns, static_cast<std::int64_t>(info->size)});
    }
  }
  return out;
}

std::optional<std::vector<RecordTuple>> get_records(const std::string& key, const std::string& fp) {
  Store& s = store();
  RecsText recs;
  {
    std::lock_guard g(s.lock);
    load_locked(s);
    auto it = s.sources.find(key);
    if (it == s.sources.end() || it->second.fp != fp) return std::nullopt;
    recs = it->second.recs;
  }
  // The text is never changed in place, so it is decoded outside the lock.
  return decode(recs);
}

void put_records(const std::string& key, const std::string& fp, const std::vector<RecordTuple>& recs) {
  auto text = encode_recs(recs);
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
  out.recs = decode(recs);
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
  out.path = path.string();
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
