/*
 * Takes a database source from its place to a ScanResult: the place is resolved to a path, the
 * file is copied and opened, and the reader fills the result. DbQuery turns SQLite's errors into
 * DbError, the type scan_db's error policies act on.
 */
#include "collect/db/skeleton.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace vireon::collect {

DbQuery::DbQuery(sqlite3* db, std::string_view sql)
    : query_(as_db_error([&] { return core::sql::Query(db, sql); })) {}

bool DbQuery::step() {
  return as_db_error([&] { return query_.step(); });
}

Json DbQuery::operator[](std::string_view column) const {
  return column_value(query_.statement(), query_.at(column));
}

namespace {

std::optional<fs::path> locate(const DbPlace& place) {
  if (place.search) return find_db(place.path, place.preferred);
  std::error_code ec;
  if (!fs::exists(place.path, ec)) return std::nullopt;
  return place.path;
}

}  // namespace

ScanResult scan_db(const DbSource& source, const DbReader& read) {
  ScanResult res;
  // Set before the lookup: a missing database returns early with this empty object, and the meta
  // case below dereferences it.
  if (source.errors == DbErrors::meta) res.meta = ScanMeta::object();
  const auto path = locate(source.place);
  if (!path) return res;
  // The copy lives only for this call, while `res` sits outside it, so records added before an
  // error are kept by the report and meta policies.
  const auto body = [&] {
    const RoCopy copy = open_ro(*path);
    read(DbOpen{copy.db.get(), *path}, res);
  };
  switch (source.errors) {
    case DbErrors::fail:
      body();
      break;
    case DbErrors::report:
      try {
        body();
      } catch (const DbError& e) {
        if (e.read_failure()) throw;  // not a verdict on the data: the scan fails and is retried
        res.report.push_back(fmt::format("{}{}", source.report_prefix, e.what()));
        res.error = e.what();
      }
      break;
    case DbErrors::meta:
      db_error_to_meta(*res.meta, body);  // a read failure passes through and fails the scan
      break;
  }
  return res;
}

}  // namespace vireon::collect
