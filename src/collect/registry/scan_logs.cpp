// The log scan of a generic source: every log and JSON file of its listing read with the
// recogniser, duplicated usage folded across the source, running totals kept at their largest, and
// each log's result kept in the scan cache so that a grown log is parsed from where the last parse
// stopped.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "collect/cache/scan_cache.hpp"
#include "collect/job/scratch.hpp"
#include "collect/logs/resume.hpp"
#include "collect/logs/scan_log_common.hpp"
#include "collect/recognize/recognize.hpp"
#include "collect/registry/scan.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/file_info.hpp"
#include "platform/read_only.hpp"

namespace vireon::collect::registry {

namespace rz = recognize;

namespace {

std::atomic<std::uint64_t> parsed_total{0};

std::atomic<testing::Clock> clock_override{nullptr};
std::atomic<testing::AfterParse> after_parse_hook{nullptr};

double seconds_since(double t0) {
  return budget_now() - t0;
}

// One running total of a (session, model) pair: the largest seen and the day it came with.
struct Total {
  std::string session, model, date;
  std::int64_t total = 0;
};

// Running totals in order of first appearance.
class Totals {
 public:
  void add(const std::string& session, const std::string& model, const std::string& date, std::int64_t v) {
    std::string k = session;
    k.push_back('\x1f');
    k += model;
    const auto [it, fresh] = at_.try_emplace(std::move(k), items_.size());
    if (fresh) {
      items_.push_back({session, model, date, v});
    } else if (v > items_[it->second].total) {
      items_[it->second].total = v;
      items_[it->second].date = date;
    }
  }
  const std::vector<Total>& items() const { return items_; }

 private:
  std::vector<Total> items_;
  std::unordered_map<std::string, std::size_t> at_;
};

// What one file gives, independent of the other files of the source: its records with their fold
// keys, how many of its usages repeated a fold key of the same file, and its running totals.
struct FilePart {
  std::vector<RecordTuple> recs;
  std::vector<std::string> folds;  // one per record
  std::int64_t dups = 0;
  Totals totals;
  std::int64_t n = 0;      // map records reached
  std::int64_t off = 0;    // bytes of complete lines read
  std::int64_t n_off = 0;  // map records within them
  std::string model_off = "unknown";
  // The session and project the file names first (a header line's), carried to records naming
  // none; each as it stood at `off`.
  std::string session_off, project_off;
  std::int64_t estimated = 0;  // records whose input was worked out from a context-usage ratio
  bool over_budget = false;
  std::optional<std::string> ph;  // SHA-256 of the first `size` bytes, when all were read
};

// The file entry's own state, beside its records: enough to carry on exactly where the parse
// stopped and to fold and total as a whole parse would.
std::string state_text(const FilePart& p, rz::Flags flags) {
  core::Json st = core::Json::object();
  st["v"] = 2;
  st["f"] = core::Json::array({flags.cache_in_input, flags.ratio_is_context});
  st["k"] = p.folds;
  st["d"] = p.dups;
  core::Json t = core::Json::array();
  for (const Total& x : p.totals.items())
    t.push_back(core::Json::array({x.session, x.model, x.date, x.total}));
  st["t"] = std::move(t);
  st["o"] = p.off;
  st["no"] = p.n_off;
  st["fm"] = p.model_off;
  st["fs"] = p.session_off;
  st["fp"] = p.project_off;
  st["e"] = p.estimated;
  return core::dump_json(st);
}

// The part a stored entry describes, or nullopt when the entry was not written by this scan (or
// for other switches). Takes the entry's records over.
std::optional<FilePart> part_of_entry(scan_cache::FileEntry& e, rz::Flags flags) {
  if (!e.state) return std::nullopt;
  const Scratch<simdjson::dom::parser> parser;
  simdjson::dom::object st;
  if (parser->parse(*e.state).get(st) != simdjson::SUCCESS) return std::nullopt;
  std::int64_t v = 0, d = 0, o = 0, no = 0, est = 0;
  simdjson::dom::array f, k, t;
  std::string_view fm, fs, fp;
  if (st["v"].get(v) || v != 2 || st["f"].get(f) || st["k"].get(k) || st["t"].get(t) || st["d"].get(d) ||
      st["o"].get(o) || st["no"].get(no) || st["fm"].get(fm) || st["fs"].get(fs) || st["fp"].get(fp) ||
      st["e"].get(est)) {
    return std::nullopt;
  }
  bool cin = false, ratio = false;
  if (f.size() != 2 || f.at(0).get(cin) || f.at(1).get(ratio) || cin != flags.cache_in_input ||
      ratio != flags.ratio_is_context || k.size() != e.recs.size()) {
    return std::nullopt;
  }
  FilePart p;
  p.folds.reserve(e.recs.size());
  for (auto key : k) {
    std::string_view text;
    if (key.get(text)) return std::nullopt;
    p.folds.emplace_back(text);
  }
  for (auto x : t) {
    simdjson::dom::array a;
    std::string_view session, model, date;
    std::int64_t total = 0;
    if (x.get(a) || a.size() != 4 || a.at(0).get(session) || a.at(1).get(model) || a.at(2).get(date) ||
        a.at(3).get(total)) {
      return std::nullopt;
    }
    p.totals.add(std::string(session), std::string(model), std::string(date), total);
  }
  if (o < 0 || o > e.s || no < 0 || no > e.n) return std::nullopt;
  p.recs = std::move(e.recs);
  p.dups = d;
  p.n = e.n;
  p.off = o;
  p.n_off = no;
  p.model_off = std::string(fm);
  p.session_off = std::string(fs);
  p.project_off = std::string(fp);
  p.estimated = est;
  p.ph = e.ph;
  return p;
}

// Could the line hold a usage wrapper or a model key? Only the exact member names count, so a line
// without their bytes (or an escape writing one of their letters) certainly holds neither.
bool may_hold_usage(logscan::LineProbe& probe) {
  static constexpr std::string_view WORDS[] = {"usage", "tokenUsage", "tokens", "stats", "metrics", "cost"};
  return std::any_of(std::begin(WORDS), std::end(WORDS),
                     [&](std::string_view w) { return probe.may_hold(w); });
}

// The session of a file's records that name none: the file's name up to its first dot when that
// holds a digit (an id or a time: "<uuid>.settings.json"), else its folder's name, which then is the
// session ("<session>/wire.jsonl"); both when neither holds a digit.
std::string file_session(const fs::path& path) {
  const std::string name = core::path_text(path.filename());
  const std::size_t dot = name.find('.', 1);
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const auto has_digit = [](const std::string& t) {
    return t.find_first_of("0123456789") != std::string::npos;
  };
  if (has_digit(stem)) return stem;
  const std::string folder = core::path_text(path.parent_path().filename());
  if (folder.empty()) return stem;
  return has_digit(folder) ? folder : folder + "/" + stem;
}

// The record-by-record work of one file, shared by logs and whole documents.
class Reader {
 public:
  Reader(const Source& row, rz::Flags flags, const fs::path& path, double t0, FilePart& part,
         std::int64_t resume_n)
      : row_(row),
        flags_(flags),
        base_(core::path_text(path.filename())),
        own_session_(file_session(path)),
        t0_(t0),
        part_(part),
        resume_n_(resume_n),
        fallback_(part.model_off),
        session_(part.session_off),
        project_(part.project_off) {}

  // One parsed value; `line` is its text for the prefilter (empty for a document's maps). False
  // when the scan must stop over budget.
  bool take(rz::Element value, std::string_view line) {
    if (value.type() != simdjson::dom::element_type::OBJECT) return true;
    if (line.empty()) {
      // A document whose messages carry usage: each message is a record, in the document's context.
      std::optional<rz::Context> doc;
      bool ok = true;
      const bool messages = rz::for_each_message(value, [&](rz::Element m) {
        if (!doc) doc = rz::rec_ctx(value, fallback_);
        ok = one(m, {}, &*doc);
        return !ok;
      });
      if (messages) return ok;
    }
    return one(value, line, nullptr);
  }

  // Fold keys of records carried over from a stored entry, so the file's own repeats still fold.
  void remember(const std::vector<std::string>& folds) { seen_.insert(folds.begin(), folds.end()); }
  const std::string& fallback() const { return fallback_; }
  const std::string& session() const { return session_; }
  const std::string& project() const { return project_; }

 private:
  bool one(rz::Element value, std::string_view line, const rz::Context* doc) {
    const std::int64_t index = ++part_.n;
    logscan::LineProbe probe(line);
    if (line.empty() || probe.may_hold("model")) {
      if (auto m = rz::pick_model(value)) fallback_ = std::move(*m);
    }
    if (session_.empty() && doc == nullptr) {
      auto [s, is_id] = rz::session_of(value);
      if (!s.empty()) session_ = std::move(s);  // the first session the file names is its own
    }
    if (project_.empty() && (line.empty() || probe.may_hold("cwd") || probe.may_hold("project") ||
                             probe.may_hold("workspace") || probe.may_hold("working_dir"))) {
      // Cheap enough: only until the file has named one.
      const rz::Context c = rz::rec_ctx(value, "-");
      if (!c.project.empty()) project_ = c.project;
    }
    if (index <= resume_n_) return true;
    if (index % CHECK_EVERY_LINES == 0 && seconds_since(t0_) > MAX_SOURCE_SECONDS) {
      part_.over_budget = true;
      return false;
    }
    if (!line.empty() && !may_hold_usage(probe)) return true;
    const auto u = rz::find_usage(value, flags_);
    if (!u) return true;
    rz::Context ctx = rz::rec_ctx(value, fallback_);
    if (doc != nullptr) {
      if (ctx.date == "unknown") {
        ctx.date = doc->date;
        ctx.ts = doc->ts;
      }
      if (ctx.session.empty()) ctx.session = doc->session;
      if (ctx.project.empty()) ctx.project = doc->project;
    } else if (ctx.session.empty() || ctx.session_is_id) {
      // A line's bare "id" is its own; the file's first named session stands for it.
      if (!session_.empty()) ctx.session = session_;
    }
    if (ctx.session.empty()) ctx.session = own_session_;
    if (ctx.project.empty()) ctx.project = project_;
    if (u->total_only) {
      part_.totals.add(ctx.session == own_session_ ? base_ : ctx.session, ctx.model, ctx.date, u->inp);
      return true;
    }
    std::string fold;
    if (auto id = rz::record_id(value)) {
      // A message's id counts within its document's session (message numbers restart per thread).
      fold = doc != nullptr ? "id:" + ctx.session + "/" + *id : "id:" + *id;
    } else {
      // Without an id only a repeat within the same file at the same moment is the same usage:
      // separate turns with equal counts stay separate.
      fold = "use:" + (ctx.ts > 0 ? std::to_string(ctx.ts) : ctx.date) + "|" + ctx.session + "|" + ctx.model +
             "|" + std::to_string(u->inp) + "|" + std::to_string(u->cw) + "|" + std::to_string(u->cr) + "|" +
             std::to_string(u->out);
    }
    if (!seen_.insert(fold).second) {
      ++part_.dups;
      return true;
    }
    if (u->estimated) ++part_.estimated;
    RecordTuple t;
    t.agent = row_.id;
    t.date = std::move(ctx.date);
    t.session = std::move(ctx.session);
    t.model = core::model_rule(ctx.model);
    t.inp = u->inp;
    t.cw = u->cw;
    t.cr = u->cr;
    t.out = u->out;
    t.think = u->think;
    t.key = base_ + ":" + std::to_string(index);
    t.ts = ctx.ts;
    t.project = std::move(ctx.project);
    t.tool_cost = u->cost;
    part_.recs.push_back(std::move(t));
    part_.folds.push_back(std::move(fold));
    return true;
  }

  const Source& row_;
  rz::Flags flags_;
  std::string base_;
  std::string own_session_;
  double t0_;
  FilePart& part_;
  std::int64_t resume_n_;
  std::string fallback_;
  std::string session_, project_;
  std::unordered_set<std::string> seen_;
};

enum class Parsed { whole, unreadable, prefix_changed };

// Parses a log from `part.off` on (the bytes before it hashed only), verifying the first
// `resume.verify_s` bytes against the stored hash and hashing the first `hash_s` bytes for the
// entry to store.
Parsed parse_log(const fs::path& path, const Source& row, rz::Flags flags, double t0, FilePart& part,
                 const logscan::Resume& resume, std::int64_t skip_n, std::int64_t hash_s) {
  Reader reader(row, flags, path, t0, part, skip_n);
  reader.remember(part.folds);
  logscan::LineParser parser;
  logscan::LineSplitter splitter;
  bool trailing = false, stop = false;
  auto snapshot = [&] {
    part.n_off = part.n;
    part.model_off = reader.fallback();
    part.session_off = reader.session();
    part.project_off = reader.project();
  };
  logscan::Resume from = resume;
  from.start = part.off;
  const logscan::ResumedRead read =
      logscan::read_resumed(path, from, hash_s, splitter, [&](std::string_view raw, bool last) {
        if (stop) return;
        if (last && !trailing) {
          trailing = true;  // the last line has no ending yet: a later parse reads it again
          snapshot();
        }
        const std::string_view line = core::trim(raw);
        if (line.empty()) return;
        rz::Element value;
        if (!parser.parse(line, value)) return;
        if (!reader.take(value, line)) stop = true;
      });
  parsed_total.fetch_add(read.parsed, std::memory_order_relaxed);
  if (read.how == logscan::Resumed::unreadable) return Parsed::unreadable;
  if (read.how == logscan::Resumed::prefix_changed) return Parsed::prefix_changed;
  if (!trailing) snapshot();
  part.off = read.last_end;
  if (read.ph) part.ph = read.ph;
  return Parsed::whole;
}

// A whole JSON document: its maps in flattening order.
void parse_document(const fs::path& path, const Source& row, rz::Flags flags, double t0, FilePart& part) {
  Reader reader(row, flags, path, t0, part, 0);
  rz::iter_records(path, [&](rz::Element value) { return !reader.take(value, {}); });
}

struct SourceState {
  std::vector<R> out;
  std::unordered_set<std::string> folds;
  std::int64_t folded = 0;
  Totals totals;
  std::int64_t estimated = 0;
};

// Adds one file's part to the source as a whole parse in list order would.
void merge(SourceState& s, const Source& row, FilePart& part) {
  for (std::size_t i = 0; i < part.recs.size(); ++i) {
    // Record ids fold across the source (a resumed session repeats its messages in another file);
    // usage without an id folds only within its own file.
    if (part.folds[i].rfind("id:", 0) == 0 && !s.folds.insert(part.folds[i]).second) {
      ++s.folded;
      continue;
    }
    RecordTuple& t = part.recs[i];
    R r{row.id,
        std::move(t.date),
        std::move(t.session),
        std::move(t.model),
        t.inp,
        t.cw,
        t.cr,
        t.out,
        t.think,
        {},
        std::move(t.key)};
    r.cw_1h = t.cw_1h;
    r.ts = t.ts;
    r.project = std::move(t.project);
    r.tool_cost = t.tool_cost;
    s.out.push_back(std::move(r));
  }
  s.folded += part.dups;
  s.estimated += part.estimated;
  // A file that counts its usage message by message also writes running totals of the same usage:
  // they are taken only from files without split usage.
  if (!part.recs.empty() || part.dups > 0) return;
  for (const Total& t : part.totals.items()) s.totals.add(t.session, t.model, t.date, t.total);
}

}  // namespace

double budget_now() noexcept {
  if (const testing::Clock c = clock_override.load(std::memory_order_relaxed)) return c();
  return core::mono_seconds();
}

namespace testing {
void set_clock(Clock clock) noexcept {
  clock_override.store(clock, std::memory_order_relaxed);
}
void set_after_parse(AfterParse hook) noexcept {
  after_parse_hook.store(hook, std::memory_order_relaxed);
}
}  // namespace testing

std::uint64_t parsed_bytes() {
  return parsed_total.load();
}

std::string folded_note(std::int64_t folded) {
  return "已折叠 " + std::to_string(folded) + " 条重复 usage（request/response 双写）";
}

std::string estimated_note(std::int64_t n) {
  return "含估算：" + std::to_string(n) + " 条用量只有上下文占比，按占比 × " +
         std::to_string(rz::RATIO_CTX_WINDOW) + " 计为输入";
}

std::optional<std::string> prefix_sha256(const fs::path& path, std::int64_t bytes) {
  return logscan::prefix_sha256(path, bytes);
}

HalfScan scan_reg_jsonl_one(const Source& row, const std::vector<std::string>& files) {
  const double t0 = budget_now();
  const rz::Flags flags{row.cache_in_input, row.ratio_is_context};
  const bool cache = scan_cache::available();
  SourceState s;
  std::size_t taken = 0;
  HalfScan half;
  for (const std::string& name : files) {
    if (taken >= MAX_REG_FILES || seconds_since(t0) > MAX_SOURCE_SECONDS) {
      half.over_budget = true;
      break;
    }
    const fs::path path = core::u8path(name);
    const bool log = rz::is_log_name(core::path_text(path.filename()));
    if (!log) {
      const auto info = platform::file_info(path);
      if (!info) continue;
      if (static_cast<std::int64_t>(info->size) > MAX_JSON_BYTES) {
        cap_set(true);
        half.over_budget = true;
        break;
      }
    }
    ++taken;
    FilePart part;
    if (!log) {
      parse_document(path, row, flags, t0, part);
    } else {
      std::string key;
      std::optional<platform::FileInfo> before;
      if (cache) {
        key = real_path(name);
        before = platform::file_info(path);
      }
      std::optional<scan_cache::FileEntry> entry;
      if (before) entry = scan_cache::get_file(key);
      std::optional<FilePart> stored;
      if (entry) stored = part_of_entry(*entry, flags);
      const auto m = before ? before->modified_ns : 0;
      const auto size = before ? static_cast<std::int64_t>(before->size) : 0;
      Parsed how = Parsed::whole;
      bool reused = false;
      if (stored && entry->m == m && entry->s == size) {
        part = std::move(*stored);  // unchanged: the file is not opened
        reused = true;
      } else if (stored && entry->s > 0 && entry->s <= size && entry->ph) {
        part = std::move(*stored);
        part.n = part.n_off;  // the parse carries on at the end of the last complete line
        how = parse_log(path, row, flags, t0, part, logscan::Resume{0, entry->s, *entry->ph}, entry->n, size);
        if (how == Parsed::prefix_changed) {
          scan_cache::drop_file(key);
          part = FilePart{};
          how = parse_log(path, row, flags, t0, part, logscan::Resume{}, 0, size);
        }
      } else {
        if (entry) scan_cache::drop_file(key);
        how = parse_log(path, row, flags, t0, part, logscan::Resume{}, 0, before ? size : 0);
      }
      if (const testing::AfterParse hook = after_parse_hook.load(std::memory_order_relaxed);
          hook && !reused) {
        hook(name);
      }
      if (before && !reused && !part.over_budget && how == Parsed::whole && part.ph) {
        const auto after = platform::file_info(path);
        if (after && after->modified_ns == m && static_cast<std::int64_t>(after->size) == size) {
          scan_cache::put_file(key, m, size, part.n, part.recs, part.ph, state_text(part, flags));
        }
      }
    }
    if (part.over_budget) {
      half.over_budget = true;
      break;
    }
    merge(s, row, part);
  }
  if (half.over_budget) {
    skip_notes::set(row.id, NOTE_LOG_BUDGET);
    return half;
  }
  for (const Total& t : s.totals.items()) {
    s.out.push_back(make_r(row.id, t.date, t.session, t.model, Counts{t.total, 0, 0, 0, 0}, {},
                           "cum:" + t.session + ":" + t.model));
  }
  std::string note;
  if (s.folded > 0) note = folded_note(s.folded);
  if (s.estimated > 0) note += (note.empty() ? "" : "；") + estimated_note(s.estimated);
  if (!note.empty()) skip_notes::set(row.id, note);
  half.records = std::move(s.out);
  return half;
}

}  // namespace vireon::collect::registry
