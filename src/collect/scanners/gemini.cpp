// Gemini CLI: ~/.gemini/tmp/<project hash>/chats/session-*.json (one document) and *.jsonl (one
// message per line, the tokens often in a later message_update line); one record per reply.
#include <unordered_map>

#include "collect/logs/scan_log_common.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/paths.hpp"

namespace vireon::collect {

namespace {

struct Reply {
  std::string id, model;
  Json timestamp;
  Json tokens;
};

std::int64_t count_in(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? 0 : count_rule(*it);
}

// Folds one message or message_update into the replies of the file, in the order they appear.
void take(const Json& m, std::vector<Reply>& replies, std::unordered_map<std::string, std::size_t>& at) {
  if (!m.is_object()) return;
  const std::string type = m.value("type", std::string());
  if (type != "gemini" && type != "message_update") return;
  std::string id;
  if (const auto it = m.find("id"); it != m.end()) id = it->is_string() ? it->get<std::string>() : it->dump();
  auto [pos, fresh] = at.try_emplace(id.empty() ? std::to_string(replies.size()) + "#" : id, replies.size());
  if (fresh) {
    replies.push_back({id, {}, Json(), Json()});
  } else if (type == "gemini" && id.empty()) {
    return;
  }
  Reply& r = replies[pos->second];
  if (const auto it = m.find("model"); it != m.end() && it->is_string() && !it->get<std::string>().empty())
    r.model = it->get<std::string>();
  if (const auto it = m.find("timestamp"); it != m.end() && !it->is_null()) r.timestamp = *it;
  if (const auto it = m.find("tokens"); it != m.end() && it->is_object()) r.tokens = *it;
}

}  // namespace

std::vector<RecordTuple> gemini_file(const fs::path& path) {
  const std::string text = logscan::read_document(path).value_or("");
  std::vector<Reply> replies;
  std::unordered_map<std::string, std::size_t> at;
  std::string session;
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    session = doc.value("sessionId", std::string());
    if (const auto it = doc.find("messages"); it != doc.end() && it->is_array()) {
      for (const Json& m : *it) take(m, replies, at);
    }
  } else {
    for (std::string_view rest = text; !rest.empty();) {
      const std::size_t nl = rest.find('\n');
      const Json line = Json::parse(rest.substr(0, nl), nullptr, false);
      if (line.is_object() && session.empty()) session = line.value("sessionId", std::string());
      take(line, replies, at);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  if (session.empty()) session = core::path_text(path.stem());
  std::vector<RecordTuple> out;
  for (const Reply& r : replies) {
    if (!r.tokens.is_object()) continue;
    RecordTuple t;
    t.agent = "gemini-cli";
    const std::int64_t input = count_in(r.tokens, "input");
    const std::int64_t cached = std::min(count_in(r.tokens, "cached"), input);
    // The tool-use prompt is input beside the prompt; with it the record's total is the reply's.
    t.inp = add_sat(input - cached, count_in(r.tokens, "tool"));
    t.cr = cached;
    // Gemini counts thoughts beside the output; here reasoning is part of the output.
    t.think = count_in(r.tokens, "thoughts");
    t.out = add_sat(count_in(r.tokens, "output"), t.think);
    if (t.inp + t.cr + t.out == 0) continue;
    t.date = to_date(r.timestamp);
    t.ts = r.timestamp.is_string()   ? logscan::epoch_of_text(r.timestamp.get_ref<const std::string&>())
           : r.timestamp.is_number() ? logscan::epoch_of_number(r.timestamp.get<double>())
                                     : 0;
    t.session = session;
    t.model = model_rule(r.model);
    t.key = "gemini:" + session + ":" + (r.id.empty() ? std::to_string(out.size()) : r.id);
    out.push_back(std::move(t));
  }
  return out;
}

ScanResult scan_gemini() {
  std::vector<fs::path> files;
  for (const char* ending : {".json", ".jsonl"}) {
    for (fs::path& f : logscan::walk_files(HOME() / ".gemini" / "tmp", ending)) {
      // Only the chat logs: the project folders hold other JSON files too.
      if (f.parent_path().filename() == "chats") files.push_back(std::move(f));
    }
  }
  std::vector<R> recs;
  for (const fs::path& f : files) {
    for (RecordTuple& t : gemini_file(f)) recs.push_back(rec_obj(t));
  }
  // A session kept both as .json and as .jsonl (an upgrade) counts once.
  return {dedupe_by_key(std::move(recs)), std::nullopt};
}

}  // namespace vireon::collect
