#include <unordered_map>

#include "collect/db/skeleton.hpp"
#include "collect/scanners/scanners.hpp"

namespace vireon::collect {

namespace {

// Sessions share a handful of model texts; remembering how each was read saves parsing the same
// JSON again for every row. Bounded, so a table of all-different texts cannot grow it without end.
constexpr std::size_t MODEL_MEMO_MAX = 4096;

constexpr std::string_view OPENCODE_SQL =
    "SELECT id, model, time_created, tokens_input, tokens_output, tokens_reasoning, tokens_cache_read, "
    "tokens_cache_write FROM session";

// The model column holds JSON describing the model; its "id" names it. Anything else is taken as
// the model name as it stands.
std::string opencode_model(const std::string& text) {
  if (text.empty()) return "unknown";
  const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    const auto it = parsed.find("id");
    if (it != parsed.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return text;
}

}  // namespace

// Database errors fail the scan: the collection run turns them into an error entry.
ScanResult scan_opencode() {
  const DbSource source{
      DbPlace::file(HOME() / ".local" / "share" / "opencode" / "opencode.db"), DbErrors::fail, {}};
  return scan_db(source, [](const DbOpen& db, ScanResult& res) {
    DbQuery q(db.db, OPENCODE_SQL);
    std::unordered_map<std::string, std::string> memo;
    while (q.step()) {
      const std::string id = value_text(q["id"]);
      std::string text = value_text(q["model"]);
      std::string model;
      if (const auto hit = memo.find(text); hit != memo.end()) {
        model = hit->second;
      } else {
        model = opencode_model(text);
        if (memo.size() < MODEL_MEMO_MAX) memo.emplace(std::move(text), model);
      }
      // One row per session with the session's totals; the input count excludes cache reads.
      res.records.push_back(make_r("opencode", to_date(q["time_created"]), id, model,
                                   Counts{count_rule(q["tokens_input"]), count_rule(q["tokens_cache_write"]),
                                          count_rule(q["tokens_cache_read"]), count_rule(q["tokens_output"]),
                                          count_rule(q["tokens_reasoning"])},
                                   {}, id));
    }
  });
}

}  // namespace vireon::collect
