// Cline: the extension's task folders under each VS Code-style editor's global storage, and the
// command line's under ~/.cline/data; one record per API request of a task.
#include "collect/job/hand_sources.hpp"
#include "collect/logs/scan_log_common.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/paths.hpp"

namespace vireon::collect {

namespace {

std::int64_t count_in(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? 0 : count_rule(*it);
}

}  // namespace

std::vector<RecordTuple> cline_task_file(const fs::path& path, std::string_view agent) {
  const Json doc =
      Json::parse(logscan::read_document(path).value_or(""), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return {};
  const std::string task = core::path_text(path.parent_path().filename());
  std::vector<RecordTuple> out;
  std::string model;  // the model of the latest entry that names one
  for (const Json& m : doc) {
    if (!m.is_object()) continue;
    if (const auto info = m.find("modelInfo"); info != m.end() && info->is_object()) {
      if (const auto id = info->find("modelId");
          id != info->end() && id->is_string() && !id->get<std::string>().empty())
        model = id->get<std::string>();
    }
    const auto say = m.find("say");
    if (say == m.end() || !say->is_string() || *say != "api_req_started") continue;
    const auto text = m.find("text");
    if (text == m.end() || !text->is_string()) continue;
    // The request's figures are JSON written into a text.
    const Json req = Json::parse(text->get<std::string>(), nullptr, false);
    if (!req.is_object()) continue;
    RecordTuple t;
    t.agent = agent;
    t.inp = count_in(req, "tokensIn");
    t.out = count_in(req, "tokensOut");
    t.cw = count_in(req, "cacheWrites");
    t.cr = count_in(req, "cacheReads");
    if (t.inp + t.out + t.cw + t.cr == 0) continue;  // a request still running, or one that failed
    const auto ts = m.find("ts");
    t.ts = ts != m.end() && ts->is_number() ? logscan::epoch_of_number(ts->get<double>()) : 0;
    t.date = t.ts > 0 ? to_date(t.ts) : std::string("unknown");
    t.session = task;
    t.model = model_rule(model);
    if (const auto cost = req.find("cost"); cost != req.end()) t.tool_cost = core::tool_cost_rule(*cost);
    t.key = std::string(agent) + ":" + task + ":" + (ts != m.end() ? ts->dump() : std::to_string(out.size()));
    out.push_back(std::move(t));
  }
  return out;
}

ScanResult scan_cline() {
  std::vector<fs::path> files = logscan::walk_files(HOME() / ".cline" / "data", "ui_messages.json");
  for (const fs::path& storage : vscode_global_storage("saoudrizwan.claude-dev")) {
    auto found = logscan::walk_files(storage / "tasks", "ui_messages.json");
    files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  std::vector<R> recs;
  for (const fs::path& f : files) {
    for (RecordTuple& t : cline_task_file(f, "cline")) recs.push_back(rec_obj(t));
  }
  // The same task seen through two editors' folders (a copied profile) counts once.
  return {dedupe_by_key(std::move(recs)), std::nullopt};
}

}  // namespace vireon::collect
