#pragma once
// The one description of every hand-written source: its agent id, its display name (the name of
// its job, its cache entry and its places), the list it runs in, the registry rows it reads (so
// the generic scan leaves them alone) and the places it reads, with the base folders of the
// moment. The scan cache's roots, the places listing, the handled ids, the job lists and the
// display names all derive from it; the scanner of each row is bound by id in run/sources.cpp.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collect/job/job.hpp"

namespace vireon::collect {

// One place a source reads.
struct Place {
  enum class Kind {
    log_folder,  // a folder walked for files ending in `ending` (the source's own walk)
    db_folder,   // a folder searched for the one database the source reads
    file,        // one file at a fixed path
  };
  Kind kind;
  fs::path path;                            // absolute, from the base folders of this moment
  std::string ending;                       // log_folder: the file ending counted
  std::vector<std::string> preferred = {};  // db_folder: database names tried before the largest file
};

enum class SourceList {
  original,  // counted by every run, shown first
  added,     // counted by every run, after the original ones
  suspect,   // may overlap other logs: shown only by the console audit
};

struct HandSource {
  std::string id;    // the agent id of its records
  std::string name;  // display name
  SourceList list;
  std::vector<std::string> handles;  // registry ids read by this scanner, never by the generic scan
  std::vector<Place> (*places)();    // where it reads, with HOME, APPDATA and XDG read now
};

// Every hand-written source in display order: the original ones, the added ones, the suspect ones.
const std::vector<HandSource>& HAND_SOURCES();
// The row of a display name, or null.
const HandSource* hand_source(std::string_view name);
// Agent id -> display name of every hand-written source.
std::map<std::string, std::string> hand_display_names();
// True when a hand-written scanner reads the registry row `id`.
bool hand_handles(std::string_view id);

// The VS Code-style editors whose extension storage is read, and the folders that may hold their
// settings: XDG_CONFIG() (Linux) and APPDATA() (Windows).
inline constexpr std::string_view VSCODE_APPS[] = {"Code", "Code - Insiders", "VSCodium", "Cursor",
                                                   "Windsurf"};
std::vector<fs::path> vscode_global_storage(std::string_view extension);

}  // namespace vireon::collect
