#include "probe_v3_allsources/db_copy.hpp"
#include "probe_v3_allsources/scanners.hpp"

namespace vireon::probe_v3_allsources {

namespace {

constexpr std::string_view OPENCODE_SQL =
    "SELECT id, model, time_created, tokens_input, tokens_output, tokens_reasoning, tokens_cache_read, "
    "tokens_cache_write FROM session";

// The model column holds JSON describing the model; its "id" names it. Anything else is taken as
// the model name as it stands.
std::string opencode_model(const Json& v) {
  const std::string text = value_text(v);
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
  while (q.step()) {
    const std::string id = value_text(q.value(0));
    // One row per session with the session's totals; the input count excludes cache reads.
    out.push_back(make_r("opencode", to_date(q.value(2)), id, opencode_model(q.value(1)),
                         Counts{count_rule(q.value(3)), count_rule(q.value(7)), count_rule(q.value(6)),
                                count_rule(q.value(4)), count_rule(q.value(5))},
                         {}, id));
  }
  return ScanResult{std::move(out), std::nullopt};
}

}  // namespace vireon::probe_v3_allsources
