// Claude Code: projects/**/*.jsonl under every configuration folder, one record per message id
// across all of them.
#include "collect/cache/cached_scan.hpp"
#include "collect/job/scratch.hpp"
#include "collect/logs/resume.hpp"
#include "collect/logs/scan_log_common.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/json.hpp"

namespace vireon::collect {

std::vector<RecordTuple> claude_file(const fs::path& path) {
  return logscan::claude_shape_file(path, "claude-code", {});
}

namespace {

struct ClaudeScratch {
  logscan::LineSplitter splitter;
  logscan::ClaudeShape shape;
};

// The end of the last complete line an entry's parse read, from its state; nullopt for a state
// this parser did not write.
std::optional<std::int64_t> resume_offset(const scan_cache::FileEntry& e) {
  if (!e.state) return std::nullopt;
  const core::Json st = core::Json::parse(*e.state, nullptr, false);
  if (!st.is_object()) return std::nullopt;
  const auto v = st.find("v"), k = st.find("k"), o = st.find("o");
  if (v == st.end() || k == st.end() || o == st.end() || *v != 1 || *k != "claude-code" ||
      !o->is_number_integer())
    return std::nullopt;
  const auto off = o->get<std::int64_t>();
  if (off < 0 || off > e.s) return std::nullopt;
  return off;
}

}  // namespace

FileParse claude_file_resumed(const fs::path& path, std::int64_t size, const scan_cache::FileEntry* grown) {
  const Scratch<ClaudeScratch> borrowed;
  ClaudeScratch& sc = *borrowed;
  const auto parse = [&](const std::vector<RecordTuple>* earlier, const logscan::Resume& from) {
    logscan::TupleSet tuples;
    // The earlier parse's tuples come first, in their order; a later line of one of their keys
    // replaces its tuple, as in a whole parse.
    if (earlier != nullptr) {
      for (const RecordTuple& t : *earlier) tuples.slot(t.key) = t;
    }
    const logscan::ResumedRead read =
        logscan::read_resumed(path, from, size, sc.splitter, [&](std::string_view raw, bool) {
          // A key's tuple is replaced whole, so a last line read again gives the same tuple.
          const std::string_view line = core::trim(raw);
          if (!line.empty()) logscan::claude_shape_line(line, sc.shape, tuples, "claude-code", {});
        });
    return std::pair{read, tuples.take()};
  };
  auto [read, recs] = [&] {
    if (grown != nullptr && grown->ph) {
      if (const auto off = resume_offset(*grown)) {
        auto resumed = parse(&grown->recs, logscan::Resume{*off, grown->s, *grown->ph});
        if (resumed.first.how != logscan::Resumed::prefix_changed) return resumed;
      }
    }
    return parse(nullptr, logscan::Resume{});
  }();
  sc.splitter.shrink();
  sc.shape.parser.shrink();
  FileParse out;
  if (read.how == logscan::Resumed::unreadable) return out;  // gone since it was examined: nothing
  out.recs = std::move(recs);
  out.ph = read.ph;
  out.state = R"({"v":1,"k":"claude-code","o":)" + std::to_string(read.last_end) + "}";
  return out;
}

ScanResult scan_claude() {
  std::vector<fs::path> files;
  for (const fs::path& root : CLAUDE_ROOTS()) {
    for (const char* folder : {"projects", "transcripts"}) {
      auto found = logscan::walk_files(root / folder, ".jsonl");
      files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
  }
  // A message id logged in several files (resumed sessions) counts once: the file read last wins.
  const Block recs =
      combine_blocks("claude-code", file_blocks(files, ResumableParser(claude_file_resumed)),
                     [](const std::vector<Block>& blocks) { return dedupe_by_key(concat_blocks(blocks)); });
  return {*recs, std::nullopt};
}

}  // namespace vireon::collect
