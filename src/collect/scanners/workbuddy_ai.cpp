// WorkBuddy AI: ~/.workbuddy-ai/projects/**/*.jsonl, one record per message id across files.
#include "collect/cache/cached_scan.hpp"
#include "collect/job/scratch.hpp"
#include "collect/logs/scan_log_common.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/paths.hpp"

namespace vireon::collect {

namespace {

// Working storage for one wbai_file call, taken through Scratch instead of being built as locals.
// key and model_text are overwritten before each use, so no text in them carries over from one
// line to the next.
struct WbaiScratch {
  logscan::LineSplitter splitter;
  logscan::LineParser parser;
  std::string key, model_text;
};

}  // namespace

// Fields are assigned, not added to, so when slot hands back a tuple that already exists for a
// key, the later line's values replace the earlier ones.
std::vector<RecordTuple> wbai_file(const fs::path& path) {
  using namespace logscan;
  static constexpr std::string_view LINE_KEYS[] = {"providerData", "message",   "usage",
                                                   "id",           "timestamp", "sessionId"};
  static constexpr std::string_view MESSAGE_KEYS[] = {"usage", "id"};
  static constexpr std::string_view USAGE_KEYS[] = {"input_tokens", "cache_read_input_tokens",
                                                    "cache_creation_input_tokens", "output_tokens"};
  const Scratch<WbaiScratch> borrowed;
  WbaiScratch& sc = *borrowed;
  std::string model = "unknown";  // set by providerData.model, for that line and the later ones
  const std::string file_name = core::path_text(path.filename());
  TupleSet tuples;

  for_each_log_line(path, sc.splitter, [&](std::string_view line) {
    if (!looks_like_object(line)) return;
    LineProbe probe(line);
    // A cheap text test that spares most of the work before parsing. Lines without usage still
    // pass when they may name a model, because later lines depend on it.
    if (!probe.may_hold("usage") && !(probe.may_hold("providerData") && probe.may_hold("model"))) return;
    Element root;
    if (!sc.parser.parse(line, root)) return;
    Object obj;
    if (root.get_object().get(obj) != simdjson::SUCCESS) return;
    Found top[6];
    // top follows the order of LINE_KEYS, from 0 for providerData to 5 for sessionId, so
    // reordering the keys means changing the indexes below.
    members(obj, LINE_KEYS, top);
    // Has to run before the usage and id checks: a line that only names a model returns there, yet
    // its model must reach the lines after it.
    if (const Found pm = member(top[0], "model"); !is_empty(pm)) {
      if (pm.value.type() == simdjson::dom::element_type::STRING) {
        assign_model(model, pm.value.get_string().value_unsafe());
      } else {
        sc.model_text = text_of(pm);
        assign_model(model, sc.model_text);
      }
    }
    // Usage rides on the message when it has one, else on the line itself; the line's type is
    // not looked at ("message" and "function_call" entries both carry usage).
    Found msg[2];
    if (is_object(top[1])) members(as_object(top[1]), MESSAGE_KEYS, msg);
    const Found& usage = is_object(msg[0]) ? msg[0] : top[2];
    if (!is_object(usage) || is_empty(usage)) return;
    // The message's own id wins over the line's id. With neither there is no key to file the usage
    // under, so the line is dropped.
    const Found& id = is_empty(msg[1]) ? top[3] : msg[1];
    if (is_empty(id)) return;

    Found use[4];
    members(as_object(usage), USAGE_KEYS, use);
    const std::int64_t ti = count_of(use[0]);
    // The input already holds the cache read here: take it out so nothing is counted twice.
    const std::int64_t cr = std::min(count_of(use[1]), ti);
    sc.key.assign("wbai:");
    if (id.value.type() == simdjson::dom::element_type::STRING) {
      sc.key.append(id.value.get_string().value_unsafe());
    } else {
      sc.key.append(text_of(id));
    }
    RecordTuple& t = tuples.slot(sc.key);
    t.agent.assign("workbuddy-ai");
    t.date = date_of(top[4]);
    if (is_empty(top[5])) {
      t.session.assign(file_name);
    } else {
      assign_text(t.session, top[5]);
    }
    t.model.assign(model);
    t.inp = ti - cr;
    t.cw = count_of(use[2]);
    t.cr = cr;
    t.out = count_of(use[3]);
    t.think = 0;
  });
  sc.splitter.shrink();
  sc.parser.shrink();
  return tuples.take();
}

ScanResult scan_workbuddy_ai() {
  const fs::path root = HOME() / ".workbuddy-ai" / "projects";
  ScanMeta meta = ScanMeta::object();
  if (!logscan::is_folder(root)) {
    meta["说明"] = "目录不存在";
    return {{}, std::move(meta)};
  }
  const auto files = logscan::walk_files(root, ".jsonl");
  if (files.empty()) {
    meta["说明"] = "无 jsonl 会话文件";
    return {{}, std::move(meta)};
  }
  // wbai_file merges repeated ids within one file only; the same id in two files is merged here,
  // once the records of all files are together.
  std::vector<R> recs = dedupe_by_key(file_cached(files, wbai_file));
  meta["库"] = core::path_text(root);
  meta["文件"] = static_cast<std::int64_t>(files.size());
  return {std::move(recs), std::move(meta)};
}

}  // namespace vireon::collect
