#pragma once
// Readable failure output for records and tuples in GoogleTest messages.
#include <ostream>

#include "core/record.hpp"

namespace vireon::core {
inline void PrintTo(const RecordTuple& t, std::ostream* os) {
  *os << "(" << t.agent << ", " << t.date << ", " << t.session << ", " << t.model << ", " << t.inp << ", "
      << t.cw << ", " << t.cr << ", " << t.out << ", " << t.think << ", " << t.key << ")";
}
inline void PrintTo(const R& r, std::ostream* os) {
  PrintTo(rec_tuple(r), os);
}
}  // namespace vireon::core
