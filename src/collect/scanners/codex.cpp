// Codex: ~/.codex/sessions and ~/.codex/archived_sessions, one record per session log.
#include "collect/cache/cached_scan.hpp"
#include "collect/job/scratch.hpp"
#include "collect/logs/scan_log_common.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/paths.hpp"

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

std::vector<RecordTuple> codex_file(const fs::path& path) {
  using namespace logscan;
  static constexpr std::string_view LINE_KEYS[] = {"type", "payload", "timestamp"};
  static constexpr std::string_view PAYLOAD_KEYS[] = {"type", "model", "info"};
  static constexpr std::string_view TOTAL_KEYS[] = {
      "input_tokens",  "cached_input_tokens",     "cache_write_input_tokens",
      "output_tokens", "reasoning_output_tokens", "total_tokens"};
  const Scratch<CodexScratch> borrowed;
  CodexScratch& sc = *borrowed;
  std::string model;  // last non-empty model of a turn_context line
  bool seen = false;  // a token_count event with a total_token_usage object was found
  std::string date;
  std::int64_t totals[6] = {};

  for_each_log_line(path, sc.splitter, [&](std::string_view line) {
    // Only turn_context lines (model) and token_count events (running totals) matter.
    if (!looks_like_object(line)) return;
    LineProbe probe(line);
    const bool context = probe.may_hold("turn_context") && probe.may_hold("model");
    if (!context && !(probe.may_hold("token_count") && probe.may_hold("total_token_usage"))) return;
    Element root;
    if (!sc.parser.parse(line, root)) return;
    Object obj;
    if (root.get_object().get(obj) != simdjson::SUCCESS) return;
    Found top[3];
    members(obj, LINE_KEYS, top);
    if (!is_object(top[1])) return;  // a missing, empty or odd payload holds nothing
    Found pay[3];
    members(as_object(top[1]), PAYLOAD_KEYS, pay);
    if (text_is(top[0], "turn_context")) {
      if (!is_empty(pay[1])) assign_text(model, pay[1]);
    } else if (text_is(top[0], "event_msg") && text_is(pay[0], "token_count")) {
      const Found tt = member(pay[2], "total_token_usage");
      if (!is_object(tt)) return;
      Found f[6];
      members(as_object(tt), TOTAL_KEYS, f);
      for (int i = 0; i < 6; ++i) totals[i] = count_of(f[i]);
      date = is_empty(top[2]) ? std::string("unknown") : date_of(top[2]);
      seen = true;
    }
  });
  sc.splitter.shrink();
  sc.parser.shrink();
  if (!seen) return {};

  const Counts c = codex_usage(totals[0], totals[1], totals[2], totals[3], totals[4], totals[5]);
  const std::string name = core::path_text(path.filename());
  RecordTuple t;
  t.agent = "codex";
  t.date = std::move(date);
  // The file name starts with the session's start time, so only its trailing id tells sessions
  // apart; the dedupe key stays the whole name.
  t.session = codex_session(name);
  t.model = model_rule(model);
  t.inp = c.inp;
  t.cw = c.cw;
  t.cr = c.cr;
  t.out = c.out;
  t.think = c.think;
  t.key = name;
  return {std::move(t)};
}

ScanResult scan_codex() {
  std::vector<fs::path> files = logscan::walk_files(HOME() / ".codex" / "sessions", ".jsonl");
  auto archived = logscan::walk_files(HOME() / ".codex" / "archived_sessions", ".jsonl");
  files.insert(files.end(), std::make_move_iterator(archived.begin()),
               std::make_move_iterator(archived.end()));
  // Every log is its own session: no de-duplication, even for equal names under both roots.
  return {file_cached(files, codex_file), std::nullopt};
}

}  // namespace vireon::collect
