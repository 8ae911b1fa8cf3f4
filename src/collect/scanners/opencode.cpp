#include <unordered_map>

#include "collect/db/db_copy.hpp"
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

ScanResult scan_opencode() {
  const fs::path db = HOME() / ".local" / "share" / "opencode" / "opencode.db";
  std::error_code ec;
  if (!fs::exists(db, ec)) return {};
  // Database errors are not handled here: the collection run turns them into an error entry.
  const RoCopy copy = open_ro(db);
  Stmt q(copy.db.get(), OPENCODE_SQL);
  std::vector<R> out;
  std::unordered_map<std::string, std::string> memo;
  while (q.step()) {
    const std::string id = value_text(q.value(0));
    std::string text = value_text(q.value(1));
    std::string model;
    if (const auto hit = memo.find(text); hit != memo.end()) {
      model = hit->second;
    } else {
      model = opencode_model(text);
      if (memo.size() < MODEL_MEMO_MAX) memo.emplace(std::move(text), model);
    }
    // One row per session with the session's totals; the input count excludes cache reads.
    out.push_back(make_r("opencode", to_date(q.value(2)), id, model,
                         Counts{count_rule(q.value(3)), count_rule(q.value(7)), count_rule(q.value(6)),
                                count_rule(q.value(4)), count_rule(q.value(5))},
                         {}, id));
  }
  return ScanResult{std::move(out), std::nullopt};
}

}  // namespace vireon::collect
