#pragma once
// Where each counted hand-written source looks for its data, and what is there now: the empty
// dashboard tells the user which tools are known, where each was looked for and what was found.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "collect/job/hand_sources.hpp"
#include "collect/job/job.hpp"

namespace vireon::collect {

struct SourcePlaces {
  std::string name;  // the job's display name
  std::vector<Place> places;
};

// The places of the counted hand-written sources (ORIGINAL_SOURCES, then NEW_SOURCES, same names,
// same order: both come from HAND_SOURCES), with the base folders read now.
std::vector<SourcePlaces> source_places();

// What a look at one place found.
struct PlaceLook {
  enum class Found {
    missing,     // no such folder or file
    files,       // there: `files` log files, or the database file(s) the source would read
    unreadable,  // there, but it cannot be listed or read
  };
  fs::path path;  // the place, or for a database folder the file found in it
  Found found = Found::missing;
  std::int64_t files = 0;
};

// Looks at every place of `source` without reading any file's contents.
std::vector<PlaceLook> look_at(const SourcePlaces& source);

// One look as the payload carries it: {"path", "found", "files"}.
Json place_json(const PlaceLook& look);

// The looks of every counted hand-written source as the payload carries them:
// [{"name", "places": [{"path", "found": "missing" | "files" | "unreadable", "files"}]}].
Json places_report();

}  // namespace vireon::collect
