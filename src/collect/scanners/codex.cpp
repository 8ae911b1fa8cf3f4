// Codex: $CODEX_HOME (else ~/.codex) sessions and archived_sessions, one record per turn.
#include "collect/cache/cached_scan.hpp"
#include "collect/job/scratch.hpp"
#include "collect/logs/resume.hpp"
#include "collect/logs/scan_log_common.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "platform/file_info.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace vireon::collect {

namespace {

struct CodexScratch {
  logscan::LineSplitter splitter;
  logscan::LineParser parser;
};

// 8-4-4-4-12 hexadecimal digits.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (ch != '-') return false;
    } else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string codex_session(std::string_view file_name) {
  constexpr std::string_view EXT = ".jsonl";
  std::string_view stem = file_name;
  if (stem.size() >= EXT.size() && stem.substr(stem.size() - EXT.size()) == EXT)
    stem.remove_suffix(EXT.size());
  if (stem.size() >= 36) {
    const std::string_view tail = stem.substr(stem.size() - 36);
    const bool starts = stem.size() == 36 || stem[stem.size() - 37] == '-';
    if (starts && is_uuid(tail)) return std::string(tail);
  }
  return std::string(file_name);
}

namespace {

// The six members of a token_count usage object, in this order.
constexpr std::string_view USAGE_KEYS[] = {
    "input_tokens",  "cached_input_tokens",     "cache_write_input_tokens",
    "output_tokens", "reasoning_output_tokens", "total_tokens"};
using Usage = std::array<std::int64_t, 6>;

Usage usage_of(const logscan::Found& obj) {
  Usage u{};
  if (!logscan::is_object(obj)) return u;
  logscan::Found f[6];
  logscan::members(logscan::as_object(obj), USAGE_KEYS, f);
  for (std::size_t i = 0; i < 6; ++i) u[i] = logscan::count_of(f[i]);
  return u;
}

// The running totals of an event as a text: a thread's events are told apart by them, and a
// replayed event carries exactly the totals of the parent's event it copies.
std::string totals_text(const Usage& u) {
  std::string s;
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (i > 0) s += '/';
    s += std::to_string(u[i]);
  }
  return s;
}

constexpr char KEY_SEP = '\t';

}  // namespace

namespace {

// One Codex log read line by line: the thread, its parent and project from the first
// session_meta, the model in force, the last running totals, and one tuple per turn (its key the
// running totals until finish).
struct CodexRead {
  std::string own;     // the thread id of the file's own session_meta
  std::string parent;  // the thread it was forked or spawned from
  std::string project;
  bool meta_seen = false;
  std::string model;        // the model in force: the last non-empty one of a turn_context line
  std::string first_model;  // for turns logged before any turn_context
  bool have_prev = false;
  Usage prev{};
  std::vector<RecordTuple> turns;
  std::vector<bool> modelled;  // the turn had a model in force when it was logged

  void line(std::string_view line, logscan::LineParser& parser);
  // The tuples as the scanner hands them on: session, project and model set, keys
  // "<thread>\t<parent thread>\t<running totals>".
  std::vector<RecordTuple> finish(const fs::path& path) const;
  // What a later parse needs to carry on after the first `n` turns, from byte `off`.
  std::string state(std::int64_t off, std::size_t n) const;
  // The read as it stood at the end of an earlier parse (its state and its finished tuples);
  // false when the state is not one this reader wrote.
  bool restore(const std::string& state, const std::vector<RecordTuple>& finished, std::int64_t& off);
};

void CodexRead::line(std::string_view line, logscan::LineParser& parser) {
  using namespace logscan;
  static constexpr std::string_view LINE_KEYS[] = {"type", "payload", "timestamp"};
  static constexpr std::string_view PAYLOAD_KEYS[] = {"type", "model",          "info",  "id",
                                                      "cwd",  "forked_from_id", "source"};
  if (!looks_like_object(line)) return;
  LineProbe probe(line);
  const bool context = probe.may_hold("turn_context") && probe.may_hold("model");
  const bool meta = !meta_seen && probe.may_hold("session_meta");
  if (!context && !meta && !(probe.may_hold("token_count") && probe.may_hold("total_token_usage"))) return;
  Element root;
  if (!parser.parse(line, root)) return;
  Object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return;
  Found top[3];
  members(obj, LINE_KEYS, top);
  if (!is_object(top[1])) return;  // a missing, empty or odd payload holds nothing
  Found pay[7];
  members(as_object(top[1]), PAYLOAD_KEYS, pay);
  if (text_is(top[0], "session_meta")) {
    if (meta_seen) return;  // a later session_meta is a replayed parent's
    meta_seen = true;
    assign_text(own, pay[3]);
    assign_text(project, pay[4]);
    assign_text(parent, pay[5]);
    if (parent.empty()) {
      assign_text(parent, member(member(member(pay[6], "subagent"), "thread_spawn"), "parent_thread_id"));
    }
  } else if (text_is(top[0], "turn_context")) {
    if (!is_empty(pay[1])) {
      assign_text(model, pay[1]);
      if (first_model.empty()) first_model = model;
    }
  } else if (text_is(top[0], "event_msg") && text_is(pay[0], "token_count")) {
    // `info: null` carries only the rate limits.
    const Found total = member(pay[2], "total_token_usage");
    if (!is_object(total)) return;
    const Usage now = usage_of(total);
    // The same event written twice in a row, totals unchanged, is one turn.
    if (have_prev && now == prev) return;
    const Found last = member(pay[2], "last_token_usage");
    Usage turn{};
    if (is_object(last)) {
      turn = usage_of(last);
    } else {
      for (std::size_t i = 0; i < turn.size(); ++i)
        turn[i] = have_prev ? std::max<std::int64_t>(now[i] - prev[i], 0) : now[i];
    }
    prev = now;
    have_prev = true;
    const Counts c = codex_usage(turn[0], turn[1], turn[2], turn[3], turn[4], turn[5]);
    RecordTuple t;
    t.agent = "codex";
    t.date = is_empty(top[2]) ? std::string("unknown") : date_of(top[2]);
    t.ts = epoch_of(top[2]);
    t.model = model;
    t.inp = c.inp;
    t.cw = c.cw;
    t.cr = c.cr;
    t.out = c.out;
    t.think = c.think;
    t.key = totals_text(now);
    modelled.push_back(!model.empty());
    turns.push_back(std::move(t));
  }
}

std::vector<RecordTuple> CodexRead::finish(const fs::path& path) const {
  // The session is the thread's own id, else the UUID that ends the file name.
  const std::string session = own.empty() ? codex_session(core::path_text(path.filename())) : own;
  std::vector<RecordTuple> out = turns;
  for (std::size_t i = 0; i < out.size(); ++i) {
    RecordTuple& t = out[i];
    t.session = session;
    t.project = project;
    t.model = model_rule(modelled[i] ? t.model : first_model);
    // "<thread>\t<parent thread>\t<running totals>": scan_codex resolves the family from it.
    t.key = session + KEY_SEP + parent + KEY_SEP + t.key;
  }
  return out;
}

std::string CodexRead::state(std::int64_t off, std::size_t n) const {
  core::Json st = core::Json::object();
  st["v"] = 1;
  st["k"] = "codex";
  st["o"] = off;
  st["n"] = n;
  st["own"] = own;
  st["par"] = parent;
  st["prj"] = project;
  st["ms"] = meta_seen;
  st["m"] = model;
  st["fm"] = first_model;
  st["hp"] = have_prev;
  st["p"] = prev;
  core::Json unmodelled = core::Json::array();
  for (std::size_t i = 0; i < n && i < modelled.size(); ++i) {
    if (!modelled[i]) unmodelled.push_back(i);
  }
  st["u"] = std::move(unmodelled);
  return core::dump_json(st);
}

bool CodexRead::restore(const std::string& state, const std::vector<RecordTuple>& finished,
                        std::int64_t& off) {
  const core::Json st = core::Json::parse(state, nullptr, false);
  try {
    if (!st.is_object() || st.at("v").get<int>() != 1 || st.at("k").get<std::string>() != "codex")
      return false;
    off = st.at("o").get<std::int64_t>();
    const auto n = st.at("n").get<std::size_t>();
    if (off < 0 || n > finished.size()) return false;
    own = st.at("own").get<std::string>();
    parent = st.at("par").get<std::string>();
    project = st.at("prj").get<std::string>();
    meta_seen = st.at("ms").get<bool>();
    model = st.at("m").get<std::string>();
    first_model = st.at("fm").get<std::string>();
    have_prev = st.at("hp").get<bool>();
    prev = st.at("p").get<Usage>();
    modelled.assign(n, true);
    for (const core::Json& i : st.at("u")) {
      const auto at = i.get<std::size_t>();
      if (at >= n) return false;
      modelled[at] = false;
    }
    // The finished tuples back as they stood before finish: the running totals as key, the model
    // of a modelled turn (the model rule gives the same name twice), none for the others.
    turns.assign(finished.begin(), finished.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      RecordTuple& t = turns[i];
      const std::size_t a = t.key.find(KEY_SEP);
      const std::size_t b = a == std::string::npos ? a : t.key.find(KEY_SEP, a + 1);
      if (b == std::string::npos) return false;
      t.key.erase(0, b + 1);
      if (!modelled[i]) t.model.clear();
      t.session.clear();
      t.project.clear();
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

std::vector<RecordTuple> codex_file(const fs::path& path) {
  const Scratch<CodexScratch> borrowed;
  CodexScratch& sc = *borrowed;
  CodexRead read;
  logscan::for_each_log_line(path, sc.splitter, [&](std::string_view line) { read.line(line, sc.parser); });
  sc.splitter.shrink();
  sc.parser.shrink();
  return read.finish(path);
}

FileParse codex_file_resumed(const fs::path& path, std::int64_t size, const scan_cache::FileEntry* grown) {
  const Scratch<CodexScratch> borrowed;
  CodexScratch& sc = *borrowed;
  const auto parse = [&](CodexRead& read, const logscan::Resume& from, std::string& state) {
    // The last line when it has no ending yet is read again by a later parse: the state kept is the
    // read as it stood before that line.
    std::optional<CodexRead> before_last;
    const logscan::ResumedRead r =
        logscan::read_resumed(path, from, size, sc.splitter, [&](std::string_view raw, bool last) {
          if (last && !before_last) before_last = read;
          const std::string_view line = core::trim(raw);
          if (!line.empty()) read.line(line, sc.parser);
        });
    const CodexRead& kept = before_last ? *before_last : read;
    state = kept.state(r.last_end, kept.turns.size());
    return r;
  };
  CodexRead read;
  std::string state;
  logscan::ResumedRead r;
  bool done = false;
  if (grown != nullptr && grown->ph && grown->state) {
    std::int64_t off = 0;
    if (read.restore(*grown->state, grown->recs, off) && off <= grown->s) {
      r = parse(read, logscan::Resume{off, grown->s, *grown->ph}, state);
      done = r.how != logscan::Resumed::prefix_changed;
    }
  }
  if (!done) {
    read = CodexRead{};
    r = parse(read, logscan::Resume{}, state);
  }
  sc.splitter.shrink();
  sc.parser.shrink();
  FileParse out;
  if (r.how == logscan::Resumed::unreadable) return out;  // gone since it was examined: nothing
  out.recs = read.finish(path);
  out.ph = r.ph;
  out.state = std::move(state);
  return out;
}

std::vector<R> codex_family_turns(std::vector<R> recs) {
  // Each thread's parent, from the keys of its turns.
  struct Parts {
    std::string thread, parent, totals;
  };
  std::vector<Parts> parts;
  parts.reserve(recs.size());
  std::unordered_map<std::string, std::string> parent_of;
  for (const R& r : recs) {
    Parts p;
    const std::size_t a = r.key.find(KEY_SEP);
    const std::size_t b = a == std::string::npos ? a : r.key.find(KEY_SEP, a + 1);
    if (b == std::string::npos) {
      p.thread = r.session;
      p.totals = r.key;
    } else {
      p.thread = r.key.substr(0, a);
      p.parent = r.key.substr(a + 1, b - a - 1);
      p.totals = r.key.substr(b + 1);
    }
    if (!p.parent.empty()) parent_of.try_emplace(p.thread, p.parent);
    parts.push_back(std::move(p));
  }
  // The family's first thread and how many forks lie between it and a thread; a loop of parents
  // (a broken log) stops the climb where it closes.
  const auto climb = [&parent_of](const std::string& thread) {
    std::string at = thread;
    std::size_t depth = 0;
    std::unordered_set<std::string> seen{at};
    for (auto it = parent_of.find(at); it != parent_of.end(); it = parent_of.find(at)) {
      if (!seen.insert(it->second).second) break;
      at = it->second;
      ++depth;
    }
    return std::pair{at, depth};
  };
  // A turn of the family counts once, in the thread that is nearest the family's first one: a
  // fork's replayed events carry the very totals of the parent's events, while the fork's own
  // turns continue those totals past any the parent logged. A copy of a file (archived as well as
  // in the sessions folder) is the same thread and collapses the same way.
  struct Best {
    std::size_t index, depth;
  };
  std::unordered_map<std::string, Best> best;
  std::vector<std::string> keys(recs.size());
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const auto [first, depth] = climb(parts[i].thread);
    keys[i] = first + ":" + parts[i].totals;
    auto [it, fresh] = best.try_emplace(keys[i], Best{i, depth});
    if (!fresh && depth < it->second.depth) it->second = Best{i, depth};
  }
  std::vector<R> out;
  out.reserve(best.size());
  for (std::size_t i = 0; i < recs.size(); ++i) {
    if (best.at(keys[i]).index != i) continue;
    R r = std::move(recs[i]);
    r.key = parts[i].thread + ":" + parts[i].totals;
    out.push_back(std::move(r));
  }
  return out;
}

ScanResult scan_codex() {
  std::vector<fs::path> files;
  for (const fs::path& root : codex_roots()) {
    auto found = logscan::walk_files(root, ".jsonl");
    // By path: the folders are named by day, so a family's files come in the order they were made
    // and the records in an order that does not depend on the file system.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  const Block turns = combine_blocks(
      "codex", file_blocks(files, ResumableParser(codex_file_resumed)),
      [](const std::vector<Block>& blocks) { return codex_family_turns(concat_blocks(blocks)); });
  return {*turns, std::nullopt};
}

// ---- Rate limits -------------------------------------------------------------------------------
//
// The limits are not part of the records: they are read by a light pass of their own over the
// newest files on every call, never through the scan cache, so a cached answer for the records
// can never hand on stale limits (the cache holds nothing that its fingerprints do not cover).

namespace {

constexpr std::int64_t FIVE_HOURS_MINUTES = 300;
constexpr std::int64_t WEEK_MINUTES = 7 * 24 * 60;
// Newest files read at most: the latest report sits in the file written last, and older files
// are read only while one of them may still hold a later one.
constexpr std::size_t MAX_LIMIT_FILES = 8;
// The last second of the year 9999: a reset beyond it is no time at all.
constexpr double MAX_EPOCH = 253402300799.0;

// "5h" and "weekly" for the two windows Codex reports; any other length as "<n>m".
std::string window_name(std::string_view member, std::int64_t minutes) {
  if (minutes == FIVE_HOURS_MINUTES || (minutes == 0 && member == "primary")) return "5h";
  if (minutes == WEEK_MINUTES || (minutes == 0 && member == "secondary")) return "weekly";
  return std::to_string(minutes) + "m";
}

int window_rank(const RateLimit& l) {
  return l.window == "5h" ? 0 : l.window == "weekly" ? 1 : 2;
}

bool number_of(const logscan::Found& f, double& out) {
  if (!f) return false;
  const auto t = f.value.type();
  if (t != simdjson::dom::element_type::INT64 && t != simdjson::dom::element_type::UINT64 &&
      t != simdjson::dom::element_type::DOUBLE)
    return false;
  double v = 0;
  if (f.value.get_double().get(v) != simdjson::SUCCESS || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// The windows of one line, when it is a token_count event that carries rate_limits.
void line_limits(std::string_view line, logscan::LineParser& parser, std::vector<RateLimit>& out) {
  using namespace logscan;
  static constexpr std::string_view LINE_KEYS[] = {"type", "payload", "timestamp"};
  static constexpr std::string_view WINDOW_KEYS[] = {"used_percent", "window_minutes", "resets_at",
                                                     "resets_in_seconds"};
  if (!looks_like_object(line)) return;
  LineProbe probe(line);
  if (!probe.may_hold("rate_limits") || !probe.may_hold("token_count")) return;
  Element root;
  if (!parser.parse(line, root)) return;
  Object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return;
  Found top[3];
  members(obj, LINE_KEYS, top);
  if (!text_is(top[0], "event_msg") || !text_is(member(top[1], "type"), "token_count")) return;
  const Found limits = member(top[1], "rate_limits");
  if (!is_object(limits)) return;
  const std::int64_t seen = epoch_of(top[2]);
  for (auto field : as_object(limits)) {
    Found window{field.value, true};
    if (!is_object(window)) continue;
    Found f[4];
    members(as_object(window), WINDOW_KEYS, f);
    RateLimit l;
    if (!number_of(f[0], l.used_percent)) continue;
    l.agent = "codex";
    l.window_minutes = count_of(f[1]);
    l.window = window_name(field.key, l.window_minutes);
    l.seen_at = seen;
    double at = 0;
    if (number_of(f[2], at) && at > 0 && at < MAX_EPOCH) {
      l.resets_at = static_cast<std::int64_t>(at);
    } else if (number_of(f[3], at) && at >= 0 && at < MAX_EPOCH && seen > 0) {
      // Older versions give the time left from the line's own moment.
      l.resets_at = seen + static_cast<std::int64_t>(at);
    }
    out.push_back(std::move(l));
  }
}

// Keeps `l` when its window has no report yet or `l` is at least as recent (a later line of one
// file wins a tie; callers merge files newest first with `ties_win` false).
void keep(std::vector<RateLimit>& best, RateLimit l, bool ties_win) {
  for (RateLimit& b : best) {
    if (b.window != l.window) continue;
    if (l.seen_at > b.seen_at || (ties_win && l.seen_at == b.seen_at)) b = std::move(l);
    return;
  }
  best.push_back(std::move(l));
}

}  // namespace

std::vector<RateLimit> codex_file_limits(const fs::path& path) {
  const Scratch<CodexScratch> borrowed;
  CodexScratch& sc = *borrowed;
  std::vector<RateLimit> best, line;
  logscan::for_each_log_line(path, sc.splitter, [&](std::string_view text) {
    line.clear();
    line_limits(text, sc.parser, line);
    // Lines come in the order they were written: the later line's report stands.
    for (RateLimit& l : line) keep(best, std::move(l), true);
  });
  sc.splitter.shrink();
  sc.parser.shrink();
  return best;
}

std::vector<RateLimit> codex_limits() {
  struct Newest {
    fs::path path;
    std::int64_t modified_s;
  };
  std::vector<Newest> files;
  for (const fs::path& root : codex_roots()) {
    for (fs::path& p : logscan::walk_files(root, ".jsonl")) {
      const auto info = platform::file_info(p);
      if (!info || info->kind != platform::FileKind::regular) continue;
      files.push_back({std::move(p), core::floor_div(info->modified_ns, 1'000'000'000)});
    }
  }
  std::sort(files.begin(), files.end(), [](const Newest& a, const Newest& b) {
    return a.modified_s != b.modified_s ? a.modified_s > b.modified_s : a.path < b.path;
  });
  std::vector<RateLimit> best;
  for (std::size_t i = 0; i < files.size() && i < MAX_LIMIT_FILES; ++i) {
    for (RateLimit& l : codex_file_limits(files[i].path)) keep(best, std::move(l), false);
    if (i + 1 == files.size()) break;
    // Once both windows are found, a file last written before every report found so far cannot
    // hold a later one.
    const auto found = [&best](std::string_view w) {
      return std::any_of(best.begin(), best.end(), [w](const RateLimit& b) { return b.window == w; });
    };
    if (!found("5h") || !found("weekly")) continue;
    std::int64_t oldest = best.front().seen_at;
    for (const RateLimit& b : best) oldest = std::min(oldest, b.seen_at);
    if (files[i + 1].modified_s < oldest) break;
  }
  std::stable_sort(best.begin(), best.end(), [](const RateLimit& a, const RateLimit& b) {
    const int ra = window_rank(a), rb = window_rank(b);
    return ra != rb ? ra < rb : a.window_minutes < b.window_minutes;
  });
  return best;
}

std::vector<fs::path> codex_roots() {
  const fs::path home = CODEX_HOME();
  return {home / "sessions", home / "archived_sessions"};
}

}  // namespace vireon::collect
