/*
 * Gives two JSON representations the same static interface, so that a template written once can
 * walk either. A caller tests the shape, steps down by key or by iteration, then turns a leaf into
 * a Scalar whose kind tells which field was filled. In the iterating methods a callback that
 * returns true ends the loop, and that true is passed back to the caller.
 */
#pragma once
// How the recognition rules look at the program's JSON type and at a parsed line on the parser's
// tape (see generic.hpp for what a traits type provides).
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "collect/recognize/generic.hpp"
#include "core/json.hpp"

namespace vireon::collect::recognize {

// Values are borrowed pointers that are dereferenced without a test, so they must not be null and
// the Json they point into must outlive them.
struct JsonTraits {
  using V = const Json*;
  static bool is_map(V v) noexcept { return v->is_object(); }
  static bool is_list(V v) noexcept { return v->is_array(); }
  static std::optional<V> get(V map, std::string_view key) {
    // A key whose value is null is still found; only a missing key gives nullopt.
    const auto it = map->find(key);
    if (it == map->end()) return std::nullopt;
    return &*it;
  }
  template <typename F>
  static bool members(V map, F&& f) {
    // The value must be a map, since it.key() throws for anything else. SimdTraits::members
    // returns false in that case.
    for (auto it = map->begin(); it != map->end(); ++it) {
      if (f(std::string_view(it.key()), &*it)) return true;
    }
    return false;
  }
  template <typename F>
  static bool elements(V list, F&& f) {
    for (const auto& e : *list) {
      if (f(&e)) return true;
    }
    return false;
  }
  static Scalar scalar(V v) noexcept {
    Scalar s;
    switch (v->type()) {
      case Json::value_t::null:
        s.kind = Kind::null;
        break;
      case Json::value_t::boolean:
        s.kind = Kind::boolean;
        s.b = v->get<bool>();
        break;
      case Json::value_t::number_integer:
        s.kind = Kind::integer;
        s.i = v->get<std::int64_t>();
        break;
      // The parser of this type stores 5 as unsigned and -5 as signed, while simdjson reports 5 as
      // INT64 and uses UINT64 only above the signed range. Rules must therefore treat both integer
      // kinds alike.
      case Json::value_t::number_unsigned:
        s.kind = Kind::unsigned_integer;
        s.u = v->get<std::uint64_t>();
        break;
      case Json::value_t::number_float:
        s.kind = Kind::real;
        s.d = v->get<double>();
        break;
      case Json::value_t::string:
        s.kind = Kind::text;
        s.s = v->get_ref<const std::string&>();
        break;
      default:
        s.kind = Kind::other;
    }
    return s;
  }
  // A string comes out bare, without quotes or escapes; any other value comes out as JSON text.
  static std::string text_form(V v) {
    if (v->is_string()) return v->get<std::string>();
    return core::dump_json(*v);
  }
};

// Values are small handles into the parser's memory, cheap to copy but invalid once that parser is
// destroyed or parses again.
struct SimdTraits {
  using V = simdjson::dom::element;
  static bool is_map(V v) noexcept { return v.type() == simdjson::dom::element_type::OBJECT; }
  static bool is_list(V v) noexcept { return v.type() == simdjson::dom::element_type::ARRAY; }
  static std::optional<V> get(V map, std::string_view key) noexcept {
    simdjson::dom::object obj;
    if (map.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
    std::optional<V> found;  // of repeated names the last one counts, as in a parsed map
    // The loop must run to the end rather than stop at a match: {"a": 1, "a": 2} has to give 2.
    for (auto field : obj) {
      if (field.key == key) found = field.value;
    }
    return found;
  }
  template <typename F>
  static bool members(V map, F&& f) {
    simdjson::dom::object obj;
    if (map.get_object().get(obj) != simdjson::SUCCESS) return false;
    // Unlike get, this passes on repeated names each time, so {"a": 1, "a": 2} calls f twice.
    for (auto field : obj) {
      if (f(field.key, field.value)) return true;
    }
    return false;
  }
  template <typename F>
  static bool elements(V list, F&& f) {
    simdjson::dom::array arr;
    if (list.get_array().get(arr) != simdjson::SUCCESS) return false;
    for (auto e : arr) {
      if (f(e)) return true;
    }
    return false;
  }
  static Scalar scalar(V v) noexcept {
    Scalar s;
    switch (v.type()) {
      case simdjson::dom::element_type::NULL_VALUE:
        s.kind = Kind::null;
        break;
      case simdjson::dom::element_type::BOOL:
        s.kind = Kind::boolean;
        // value_unsafe skips the error check, which holds only because the case label has already
        // fixed the type; label and getter must change together.
        s.b = v.get_bool().value_unsafe();
        break;
      case simdjson::dom::element_type::INT64:
        s.kind = Kind::integer;
        s.i = v.get_int64().value_unsafe();
        break;
      case simdjson::dom::element_type::UINT64:
        s.kind = Kind::unsigned_integer;
        s.u = v.get_uint64().value_unsafe();
        break;
      case simdjson::dom::element_type::DOUBLE:
        s.kind = Kind::real;
        s.d = v.get_double().value_unsafe();
        break;
      case simdjson::dom::element_type::STRING:
        s.kind = Kind::text;
        s.s = v.get_string().value_unsafe();
        break;
      default:
        s.kind = Kind::other;
    }
    return s;
  }
  static std::string text_form(V v) {
    const Scalar s = scalar(v);
    if (s.kind == Kind::text) return std::string(s.s);
    return simdjson::minify(v);
  }
};

}  // namespace vireon::collect::recognize
