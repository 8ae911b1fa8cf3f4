// Codex: $CODEX_HOME (else ~/.codex) sessions and archived_sessions, one record per turn.
#include "collect/cache/cached_scan.hpp"
#include "collect/job/scratch.hpp"
#include "collect/logs/scan_log_common.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/paths.hpp"

#include <algorithm>
#include <array>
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

std::vector<RecordTuple> codex_file(const fs::path& path) {
  using namespace logscan;
  static constexpr std::string_view LINE_KEYS[] = {"type", "payload", "timestamp"};
  static constexpr std::string_view PAYLOAD_KEYS[] = {"type", "model",          "info",  "id",
                                                      "cwd",  "forked_from_id", "source"};
  const Scratch<CodexScratch> borrowed;
  CodexScratch& sc = *borrowed;
  const std::string name = core::path_text(path.filename());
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

  for_each_log_line(path, sc.splitter, [&](std::string_view line) {
    if (!looks_like_object(line)) return;
    LineProbe probe(line);
    const bool context = probe.may_hold("turn_context") && probe.may_hold("model");
    const bool meta = !meta_seen && probe.may_hold("session_meta");
    if (!context && !meta && !(probe.may_hold("token_count") && probe.may_hold("total_token_usage"))) return;
    Element root;
    if (!sc.parser.parse(line, root)) return;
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
  });
  sc.splitter.shrink();
  sc.parser.shrink();
  // The session is the thread's own id, else the UUID that ends the file name.
  const std::string session = own.empty() ? codex_session(name) : own;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    RecordTuple& t = turns[i];
    t.session = session;
    t.project = project;
    t.model = model_rule(modelled[i] ? t.model : first_model);
    // "<thread>\t<parent thread>\t<running totals>": scan_codex resolves the family from it.
    t.key = session + KEY_SEP + parent + KEY_SEP + t.key;
  }
  return turns;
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
  return {codex_family_turns(file_cached(files, codex_file)), std::nullopt};
}

std::vector<fs::path> codex_roots() {
  const fs::path home = CODEX_HOME();
  return {home / "sessions", home / "archived_sessions"};
}

}  // namespace vireon::collect
