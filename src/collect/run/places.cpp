/*
 * Checks the places where the counted hand-written sources keep their data and turns each look
 * into JSON. places_report chains the steps for the current base folders, while the WSL code calls
 * look_at and place_json itself for each Linux home. Order follows HAND_SOURCES and each source's
 * own list of places.
 */
#include "collect/run/places.hpp"

#include "collect/db/db_copy.hpp"
#include "collect/logs/scan_log_common.hpp"
#include "platform/read_only.hpp"

namespace vireon::collect {

std::vector<SourcePlaces> source_places() {
  std::vector<SourcePlaces> out;
  for (const HandSource& s : HAND_SOURCES()) {
    if (s.list != SourceList::suspect) out.push_back({s.name, s.places()});
  }
  return out;
}

namespace {

// symlink_status does not follow links, so a dangling link counts as present and goes on to the
// checks below. An error while asking counts as missing; `ec` is tested last because the call sets
// it.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

PlaceLook look_at_place(const Place& place) {
  PlaceLook look{place.path};
  if (!present(place.path)) return look;
  switch (place.kind) {
    case Place::Kind::log_folder:
      // Tested before counting, to tell a folder that cannot be listed from one with no matching
      // files, which reports `files` with a count of 0.
      if (!platform::list_folder(place.path)) {
        look.found = PlaceLook::Found::unreadable;
      } else {
        look.found = PlaceLook::Found::files;
        look.files = static_cast<std::int64_t>(logscan::walk_files(place.path, place.ending).size());
      }
      break;
    case Place::Kind::db_folder:
      // With a database found, the look names that file instead of the folder. The folder itself
      // is tested only when there is none.
      if (const auto db = find_db(place.path, place.preferred)) {
        look.found = PlaceLook::Found::files;
        look.path = *db;
        look.files = 1;
      } else if (!platform::list_folder(place.path)) {
        look.found = PlaceLook::Found::unreadable;
      } else {
        look.found = PlaceLook::Found::files;  // the folder is there, with no database in it
      }
      break;
    case Place::Kind::file:
      // Opened read-only and without blocking, never read: a FIFO in its place counts as unreadable.
      if (platform::open_read_only(place.path)) {
        look.found = PlaceLook::Found::files;
        look.files = 1;
      } else {
        look.found = PlaceLook::Found::unreadable;
      }
      break;
  }
  return look;
}

const char* found_text(PlaceLook::Found f) {
  switch (f) {
    case PlaceLook::Found::missing:
      return "missing";
    case PlaceLook::Found::files:
      return "files";
    case PlaceLook::Found::unreadable:
      return "unreadable";
  }
  // Reached only by a value outside the enum; with no default above, a compiler can warn about a
  // new value without a case.
  return "missing";
}

}  // namespace

std::vector<PlaceLook> look_at(const SourcePlaces& source) {
  std::vector<PlaceLook> out;
  out.reserve(source.places.size());
  for (const Place& p : source.places) out.push_back(look_at_place(p));
  return out;
}

Json place_json(const PlaceLook& look) {
  Json entry = Json::object();
  entry["path"] = path_text(look.path);
  entry["found"] = found_text(look.found);
  entry["files"] = look.files;
  return entry;
}

Json places_report() {
  Json out = Json::array();
  for (const SourcePlaces& source : source_places()) {
    Json places = Json::array();
    for (const PlaceLook& look : look_at(source)) places.push_back(place_json(look));
    Json item = Json::object();
    item["name"] = source.name;
    item["places"] = std::move(places);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace vireon::collect
