#pragma once
// A payload row built member by member with its size known.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vireon::refresher {

// Rows are built member by member with their size known: reserving the object's storage and
// appending without the by-name search that operator[] does keeps a 20,000-row matrix cheap. Every
// key is appended once, so no duplicate can arise.
class RowBuilder {
 public:
  explicit RowBuilder(std::size_t members) : row_(core::Json::object()) { members_().reserve(members); }
  template <typename V>
  RowBuilder& put(const char* key, V&& value) {
    members_().emplace_back(key, core::Json(std::forward<V>(value)));
    return *this;
  }
  core::Json take() { return std::move(row_); }

 private:
  using Members = std::vector<std::pair<const std::string, core::Json>>;
  Members& members_() { return static_cast<Members&>(row_.get_ref<core::Json::object_t&>()); }
  core::Json row_;
};

}  // namespace vireon::refresher
