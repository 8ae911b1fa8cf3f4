/*
 * Holds the table of hand-written sources and answers lookups on it by display name, agent id and
 * handled registry id. A row stores a function for its places instead of the paths, so the table
 * is built once while the folders are worked out anew at each call, from the environment or from
 * the calling thread's LinuxHomeScope. The place functions mostly list candidates without looking
 * at the disk; only the editor folders are filtered by existence.
 */
#include "collect/job/hand_sources.hpp"

#include <algorithm>

namespace vireon::collect {

namespace {

using K = Place::Kind;

Place logs(fs::path p, std::string ending) {
  return Place{K::log_folder, std::move(p), std::move(ending)};
}
Place file(fs::path p) {
  return Place{K::file, std::move(p), {}};
}
// An empty `preferred` names no favourite, leaving the choice to the largest database file.
Place dbs(fs::path p, std::vector<std::string> preferred) {
  return Place{K::db_folder, std::move(p), {}, std::move(preferred)};
}

std::vector<Place> claude_places() {
  std::vector<Place> out;
  for (const fs::path& root : CLAUDE_ROOTS()) {
    out.push_back(logs(root / "projects", ".jsonl"));
    out.push_back(logs(root / "transcripts", ".jsonl"));
  }
  return out;
}

std::vector<Place> codex_places() {
  const fs::path home = CODEX_HOME();
  return {logs(home / "sessions", ".jsonl"), logs(home / "archived_sessions", ".jsonl")};
}

std::vector<Place> opencode_places() {
  const fs::path data = XDG_DATA() / "opencode";
  // Both database names are listed whether or not they exist, next to the folder of JSON messages.
  return {file(data / "opencode.db"), file(data / "opencode-stable.db"),
          logs(data / "storage" / "message", ".json")};
}

// The task folders of a VS Code extension: in every editor whose folder exists, and in VS Code's
// own Linux folder always, so a machine without any shows where it was looked for.
void editor_tasks(std::string_view extension, std::vector<Place>& out) {
  const std::vector<fs::path> storages = vscode_global_storage(extension);
  for (std::size_t i = 0; i < storages.size(); ++i) {
    std::error_code ec;
    // <base>/<editor>/User/globalStorage/<extension>: the editor's folder is three levels up.
    const fs::path editor = storages[i].parent_path().parent_path().parent_path();
    // Index 0 is XDG_CONFIG()/Code, because vscode_global_storage starts with that base and with
    // the first entry of VSCODE_APPS. Changing either order changes which folder is listed
    // unconditionally. The error code keeps an unreadable folder from throwing; it counts as
    // absent.
    if (i == 0 || fs::is_directory(editor, ec))
      out.push_back(logs(storages[i] / "tasks", "ui_messages.json"));
  }
}

std::vector<Place> kilo_places() {
  std::vector<Place> out{file(XDG_DATA() / "kilo" / "kilo.db")};
  editor_tasks("kilocode.kilo-code", out);
  return out;
}

std::vector<Place> gemini_places() {
  const fs::path tmp = HOME() / ".gemini" / "tmp";
  // A place carries one ending, and a name ending in ".jsonl" does not end in ".json", so the same
  // folder is listed twice.
  return {logs(tmp, ".json"), logs(tmp, ".jsonl")};
}

std::vector<Place> cline_places() {
  std::vector<Place> out{logs(HOME() / ".cline" / "data", "ui_messages.json")};
  editor_tasks("saoudrizwan.claude-dev", out);
  return out;
}

std::vector<Place> hermes_places() {
  // The profiles use a log folder with a whole file name as its ending, since there may be one
  // state.db per profile and a db_folder place stands for a single database.
  return {file(HOME() / ".hermes" / "state.db"), logs(HOME() / ".hermes" / "profiles", "state.db")};
}

}  // namespace

// Paths are grouped by base, then follow VSCODE_APPS: five for a Linux home, up to ten otherwise.
// None is checked for existence here.
std::vector<fs::path> vscode_global_storage(std::string_view extension) {
  std::vector<fs::path> out;
  std::vector<fs::path> bases{XDG_CONFIG()};
  if (linux_home() == nullptr) bases.push_back(APPDATA());  // a Linux home has no roaming folder
  for (const fs::path& base : bases) {
    for (const std::string_view app : VSCODE_APPS) {
      fs::path p =
          base / fs::path(std::string(app)) / "User" / "globalStorage" / fs::path(std::string(extension));
      // Both bases can be the same folder, for instance when XDG_CONFIG_HOME and APPDATA are set
      // alike; the second round then adds nothing.
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    }
  }
  return out;
}

const std::vector<HandSource>& HAND_SOURCES() {
  using L = SourceList;
  // Rows are kept by hand in the order original, added, suspect, as nothing sorts them later. The
  // lambdas capture nothing, which lets them convert to the plain function pointer in `places`.
  static const std::vector<HandSource> rows = {
      {"claude-code", "Claude Code", L::original, {"claude-code"}, claude_places},
      {"codex", "Codex", L::original, {"codex"}, codex_places},
      {"zcode",
       "ZCode",
       L::original,
       {"zcode"},
       [] { return std::vector<Place>{file(HOME() / ".zcode" / "cli" / "db" / "db.sqlite")}; }},
      {"opencode", "OpenCode", L::original, {"opencode"}, opencode_places},
      {"hermes", "Hermes", L::original, {"hermes"}, hermes_places},
      {"agnes",
       "Agnes",
       L::added,
       {"agnes", "agnes-ledger"},
       [] { return std::vector<Place>{dbs(HOME() / ".agnes", {})}; }},
      {"openclaw-autoclaw",
       "OpenClaw AutoClaw",
       L::added,
       {"openclaw-autoclaw"},
       [] { return std::vector<Place>{dbs(HOME() / ".openclaw-autoclaw", {"openclaw.sqlite"})}; }},
      {"mhagent",
       "MHAgent",
       L::added,
       {"mha-agent"},
       [] { return std::vector<Place>{logs(APPDATA() / "MHAgent" / ".claude" / "projects", ".jsonl")}; }},
      {"dsh",
       "DSH",
       L::added,
       {"dsh"},
       [] { return std::vector<Place>{logs(HOME() / ".dsh" / "sessions", ".zstd")}; }},
      {"workbuddy",
       "WorkBuddy",
       L::added,
       {"workbuddy", "workbuddy-legacy"},
       [] { return std::vector<Place>{logs(HOME() / ".workbuddy" / "projects", ".jsonl")}; }},
      {"workbuddy-ai",
       "WorkBuddy AI",
       L::added,
       {"workbuddy-ai"},
       [] { return std::vector<Place>{logs(HOME() / ".workbuddy-ai" / "projects", ".jsonl")}; }},
      {"kilo-code", "Kilo", L::added, {"kilo-code"}, kilo_places},
      {"gemini-cli", "Gemini CLI", L::added, {"gemini-cli"}, gemini_places},
      {"cline", "Cline", L::added, {"cline"}, cline_places},
      {"minimax",
       "MiniMax",
       L::suspect,
       {"minimax"},
       [] { return std::vector<Place>{dbs(HOME() / ".minimax", {"sqlite.db"})}; }},
      {"modexdata",
       "ModexData",
       L::suspect,
       {"modex"},
       [] { return std::vector<Place>{dbs(APPDATA() / "ModexData", {"aris.db"})}; }},
      {"cc-switch(proxy)",
       "CC Switch",
       L::suspect,
       {"cc-switch", "cc-switch-data"},
       [] { return std::vector<Place>{dbs(HOME() / ".cc-switch", {"cc-switch.db"})}; }},
  };
  return rows;
}

// Matches the display name exactly: "Claude Code" finds a row, its id "claude-code" does not. The
// pointer refers into the static table, so it stays valid and is not the caller's to free.
const HandSource* hand_source(std::string_view name) {
  for (const HandSource& s : HAND_SOURCES()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::map<std::string, std::string> hand_display_names() {
  std::map<std::string, std::string> out;
  // The map sorts by id, so display order is lost; were an id listed twice, emplace would keep the
  // first row's name.
  for (const HandSource& s : HAND_SOURCES()) out.emplace(s.id, s.name);
  return out;
}

// Compares with `handles`, not with the row's own id, and the two can differ: "mha-agent" gives
// true, while "mhagent", the id of that same row, gives false.
bool hand_handles(std::string_view id) {
  for (const HandSource& s : HAND_SOURCES()) {
    if (std::find(s.handles.begin(), s.handles.end(), id) != s.handles.end()) return true;
  }
  return false;
}

}  // namespace vireon::collect
