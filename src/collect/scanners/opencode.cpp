// OpenCode and Kilo: one record per assistant message, from the JSON storage of versions up to 1.1
// and from the `message` table of the 1.2 and later databases (the same message documents).
#include <unordered_map>

#include "collect/db/skeleton.hpp"
#include "collect/job/hand_sources.hpp"
#include "collect/logs/scan_log_common.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/paths.hpp"
#include "platform/file_info.hpp"

namespace vireon::collect {

namespace {

// The pointer refers into obj and is valid only while obj lives unchanged. A non-object gives null
// instead of throwing, so lookups can be chained without a type check; a member that is present
// but JSON null still gives a non-null pointer.
const Json* find(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::int64_t count_at(const Json& obj, const char* key) {
  const Json* v = find(obj, key);
  return v == nullptr ? 0 : count_rule(*v);
}

// A member of another type reads as empty, the same as a missing one, so callers need a single
// empty() test before they use a fallback.
std::string text_at(const Json& obj, const char* key) {
  const Json* v = find(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// 0 stands for "no time": a missing member, or one that is neither number nor text, ends up there,
// and message_record tests for it.
std::int64_t epoch_seconds(const Json* v) {
  if (v == nullptr) return 0;
  if (v->is_number()) return logscan::epoch_of_number(v->get<double>());
  if (v->is_string()) return logscan::epoch_of_text(v->get_ref<const std::string&>());
  return 0;
}

// The record of one message document, or nothing when it carries no usage. `fallback_*` stand in
// for members the document lacks (the database row's own columns).
std::optional<R> message_record(std::string_view agent, const Json& doc, const std::string& fallback_id,
                                const std::string& fallback_session, const Json& fallback_time,
                                const std::unordered_map<std::string, std::string>& projects) {
  const Json* tokens = find(doc, "tokens");
  if (tokens == nullptr || !tokens->is_object()) return std::nullopt;
  const std::string role = text_at(doc, "role");
  // Only a stated role other than assistant is turned away; a document without a role passes on
  // the strength of its tokens object.
  if (!role.empty() && role != "assistant") return std::nullopt;
  // Has to outlive c, which is bound to it by reference when the cache member is missing or no
  // object; both cache counts then read as 0.
  const Json empty = Json::object();
  const Json* cache = find(*tokens, "cache");
  const Json& c = cache != nullptr && cache->is_object() ? *cache : empty;
  // Counts is filled by position: input, cache write, cache read, output, reasoning.
  const Counts counts{count_at(*tokens, "input"), count_at(c, "write"), count_at(c, "read"),
                      count_at(*tokens, "output"), count_at(*tokens, "reasoning")};
  // A message whose five counts are all 0 yields no record, even if it states a cost.
  if (counts.inp + counts.cw + counts.cr + counts.out + counts.think == 0) return std::nullopt;
  std::string id = text_at(doc, "id");
  if (id.empty()) id = fallback_id;
  std::string session = text_at(doc, "sessionID");
  if (session.empty()) session = fallback_session;
  std::string model = text_at(doc, "modelID");
  // A modelID at the top level wins; the one nested in a model object is read only when that is
  // missing or empty.
  if (model.empty()) {
    if (const Json* m = find(doc, "model"); m != nullptr && m->is_object()) model = text_at(*m, "modelID");
  }
  const Json* time = find(doc, "time");
  const Json* created = time != nullptr ? find(*time, "created") : nullptr;
  std::int64_t ts = epoch_seconds(created);
  // The document's own time.created comes first. The JSON storage passes a null fallback, so there
  // ts stays 0 and the date becomes "unknown".
  if (ts == 0) ts = epoch_seconds(&fallback_time);
  // The key is built from agent and message id alone, for example "opencode:m1", so the storage
  // copy and the database copy of one message get the same key and finish can merge them.
  R r = make_r(std::string(agent), ts > 0 ? to_date(ts) : std::string("unknown"), session, model, counts, {},
               std::string(agent) + ":" + id);
  r.ts = ts;
  if (const auto it = projects.find(session); it != projects.end()) r.project = it->second;
  if (const Json* cost = find(doc, "cost")) r.tool_cost = core::tool_cost_rule(*cost);
  return r;
}

// The model column of a session: JSON whose "id" names the model, else the text as it stands.
std::string session_model(const std::string& text) {
  // The text {"id":"m1"} gives m1. A bare m1 is not valid JSON, parses to a discarded value and is
  // returned unchanged, as is an object without a usable id.
  if (text.empty()) return "unknown";
  const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    const std::string id = text_at(parsed, "id");
    if (!id.empty()) return id;
  }
  return text;
}

// Expects a query that has not been stepped yet, since its own loop has to see the first row.
// Columns are checked by name because the table differs between versions.
void read_session_sums(std::string_view agent, DbQuery& s, std::vector<R>& out) {
  if (!s.has("id") || !s.has("tokens_input")) return;  // the 1.2 session table: no usage columns
  // A column the table lacks reads as JSON null, so one expression builds the record for every
  // table layout.
  const auto col = [&s](std::string_view name) { return s.has(name) ? s[name] : Json(); };
  while (s.step()) {
    const std::string id = value_text(s["id"]);
    const Json created = col("time_created");
    R r = make_r(std::string(agent), to_date(created), id, session_model(value_text(col("model"))),
                 Counts{count_rule(col("tokens_input")), count_rule(col("tokens_cache_write")),
                        count_rule(col("tokens_cache_read")), count_rule(col("tokens_output")),
                        count_rule(col("tokens_reasoning"))},
                 {}, id);
    r.ts = epoch_seconds(&created);
    if (s.has("directory")) r.project = value_text(s["directory"]);
    if (s.has("cost")) r.tool_cost = core::tool_cost_rule(s["cost"]);
    out.push_back(std::move(r));
  }
}

// The name becomes part of the SQL text, so it must not contain a quote; one returned row is
// enough for a yes.
bool has_table(sqlite3* db, std::string_view table) {
  DbQuery q(db,
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name = '" + std::string(table) + "'");
  return q.step();
}

// The message rows of one database; its sessions' folders name the projects.
void read_db(std::string_view agent, const fs::path& path, std::vector<R>& out,
             std::vector<std::string>& errors) {
  // Records go straight into out, not into the ScanResult of the callback, so rows read before a
  // database error remain there; only the error text travels back through the meta.
  ScanResult res =
      scan_db(DbSource{DbPlace::file(path), DbErrors::meta, {}}, [&](const DbOpen& db, ScanResult&) {
        std::unordered_map<std::string, std::string> projects;
        // Decides what the session table is used for: with message rows it only names projects,
        // without them it supplies the usage. Taking both would count the same tokens twice.
        const bool messages = has_table(db.db, "message");
        if (has_table(db.db, "session")) {
          DbQuery s(db.db, "SELECT * FROM session");
          if (!messages) {
            // Without message rows only the session sums are left: one record per session, on the
            // session's first day and with its last model.
            read_session_sums(agent, s, out);
            return;
          }
          // The map must be complete before the message loop, which looks up each project by
          // session id.
          if (s.has("id") && s.has("directory")) {
            while (s.step()) projects.emplace(value_text(s["id"]), value_text(s["directory"]));
          }
        }
        if (!messages) return;
        DbQuery q(db.db, "SELECT * FROM message");
        const bool session_col = q.has("session_id");
        const bool time_col = q.has("time_created");
        while (q.step()) {
          // Text that does not parse becomes a discarded value rather than an exception, so one
          // bad row is skipped and the loop goes on.
          const Json doc = Json::parse(value_text(q["data"]), nullptr, /*allow_exceptions=*/false);
          if (!doc.is_object()) continue;
          const Json time = time_col ? q["time_created"] : Json();
          if (auto r = message_record(agent, doc, value_text(q["id"]),
                                      session_col ? value_text(q["session_id"]) : "", time, projects)) {
            out.push_back(std::move(*r));
          }
        }
      });
  // The path goes in front because the errors of several databases can end up in one text.
  if (res.meta && res.meta->contains("error")) {
    errors.push_back(path_text(path) + ": " + (*res.meta)["error"].get<std::string>());
  }
}

// The JSON storage: storage/message/<session>/<message>.json, and storage/session/**/<session>.json
// whose `directory` names the project.
void read_storage(std::string_view agent, const fs::path& storage, std::vector<R>& out) {
  std::unordered_map<std::string, std::string> projects;
  for (const fs::path& f : logscan::walk_files(storage / "session", ".json")) {
    // An unreadable file becomes empty text, which fails to parse; both lookups then give empty
    // strings and the file adds no project.
    const Json doc = Json::parse(logscan::read_document(f).value_or(""), nullptr, false);
    const std::string id = text_at(doc, "id");
    const std::string dir = text_at(doc, "directory");
    if (!id.empty() && !dir.empty()) projects.emplace(id, dir);
  }
  for (const fs::path& f : logscan::walk_files(storage / "message", ".json")) {
    const Json doc = Json::parse(logscan::read_document(f).value_or(""), nullptr, false);
    if (!doc.is_object()) continue;
    // The path supplies what the document lacks: message/s1/m1.json falls back to id m1 and
    // session s1.
    const std::string stem = core::path_text(f.stem());
    const std::string folder = core::path_text(f.parent_path().filename());
    if (auto r = message_record(agent, doc, stem, folder, Json(), projects)) out.push_back(std::move(*r));
  }
}

ScanResult finish(std::vector<R> recs, std::vector<std::string> errors) {
  // A message copied from the JSON storage into the database counts once.
  ScanResult res{dedupe_by_key(std::move(recs)), std::nullopt};
  // Two failed databases give "first; second"; with no failure res.error stays unset.
  if (!errors.empty()) {
    std::string text = errors.front();
    for (std::size_t i = 1; i < errors.size(); ++i) text += "; " + errors[i];
    res.error = std::move(text);
  }
  return res;
}

}  // namespace

ScanResult scan_opencode() {
  const fs::path data = XDG_DATA() / "opencode";
  std::vector<R> recs;
  std::vector<std::string> errors;
  read_storage("opencode", data / "storage", recs);
  for (const char* name : {"opencode.db", "opencode-stable.db"}) {
    if (logscan::is_folder(data / name)) continue;
    // A database that does not exist is passed over here, so it leaves no entry in errors.
    if (platform::file_info(data / name)) read_db("opencode", data / name, recs, errors);
  }
  return finish(std::move(recs), std::move(errors));
}

ScanResult scan_kilo() {
  std::vector<R> recs;
  std::vector<std::string> errors;
  const fs::path db = XDG_DATA() / "kilo" / "kilo.db";
  if (platform::file_info(db)) read_db("kilo-code", db, recs, errors);
  // The VS Code extension keeps Cline's task layout.
  for (const fs::path& storage : vscode_global_storage("kilocode.kilo-code")) {
    // Each task file can give several records; they join those of the database in recs, so finish
    // removes duplicate keys across both.
    for (const fs::path& f : logscan::walk_files(storage / "tasks", "ui_messages.json")) {
      for (RecordTuple& t : cline_task_file(f, "kilo-code")) recs.push_back(rec_obj(t));
    }
  }
  return finish(std::move(recs), std::move(errors));
}

}  // namespace vireon::collect
