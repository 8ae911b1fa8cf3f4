// The entries of recognize.hpp that run the generic rules (generic.hpp) over the program's JSON
// type and the parser's tape (traits.hpp). Kept apart from recognize.cpp so that the rules can
// depend on recognize.hpp's types and key lists without recognize.cpp depending on the rules.
#include <vector>

#include "collect/recognize/generic.hpp"
#include "collect/recognize/recognize.hpp"
#include "collect/recognize/traits.hpp"

namespace vireon::collect::recognize {

std::int64_t iv(const Json& map, std::initializer_list<std::string_view> names) {
  if (!map.is_object()) return 0;
  for (const std::string_view name : names) {
    const auto it = map.find(name);
    if (it == map.end()) continue;
    if (auto n = detail::usable_count(JsonTraits::scalar(&*it))) return *n;
  }
  return 0;
}

std::optional<Usage> usage_from_dict(const Json& map, Flags flags) {
  return usage_from_map<JsonTraits>(&map, flags);
}

std::optional<Usage> find_usage(const Json& record, Flags flags) {
  return find_usage_in<JsonTraits>(&record, 0, flags);
}

std::optional<Json> first(const Json& map, std::initializer_list<std::string_view> keys) {
  if (!map.is_object()) return std::nullopt;
  for (const std::string_view k : keys) {
    const auto it = map.find(k);
    if (it != map.end() && detail::meaningful(JsonTraits::scalar(&*it))) return *it;
  }
  return std::nullopt;
}

std::optional<std::string> pick_model(const Json& record) {
  return pick_model_in<JsonTraits>(&record, 0);
}

std::optional<std::string> record_id(const Json& record) {
  return record_id_in<JsonTraits>(&record);
}

Context rec_ctx(const Json& record, std::string_view fallback_model) {
  return rec_ctx_of<JsonTraits>(&record, fallback_model);
}

std::optional<Usage> find_usage(Element record, Flags flags) {
  return find_usage_in<SimdTraits>(record, 0, flags);
}

std::optional<Usage> usage_from_dict(Element map, Flags flags) {
  return usage_from_map<SimdTraits>(map, flags);
}

std::optional<std::string> pick_model(Element record) {
  return pick_model_in<SimdTraits>(record, 0);
}

std::optional<std::string> record_id(Element record) {
  return record_id_in<SimdTraits>(record);
}

Context rec_ctx(Element record, std::string_view fallback_model) {
  return rec_ctx_of<SimdTraits>(record, fallback_model);
}

std::pair<std::string, bool> session_of(Element record) {
  if (!SimdTraits::is_map(record)) return {};
  std::optional<Element> found = first_in<SimdTraits, true>(record, SESS_KEYS);
  for (const std::string_view box : CONTEXT_BOXES) {
    if (found) break;
    const auto v = SimdTraits::get(record, box);
    if (v && SimdTraits::is_map(*v)) found = first_in<SimdTraits, true>(*v, SESS_KEYS);
  }
  if (!found) return {};
  const Context c = rec_ctx_of<SimdTraits>(record, "-");
  return {SimdTraits::text_form(*found), c.session_is_id};
}

bool for_each_message(Element doc, const std::function<bool(Element message)>& fn) {
  return recognize::for_each_message<SimdTraits>(doc, fn);
}

void flatten_document(Element doc, const std::function<bool(Element map)>& fn) {
  // Last in, first out: a list's elements are pushed in order, so they come off in reverse.
  std::vector<Element> stack{doc};
  while (!stack.empty()) {
    const Element top = stack.back();
    stack.pop_back();
    if (SimdTraits::is_map(top)) {
      if (fn(top)) return;
    } else if (SimdTraits::is_list(top)) {
      SimdTraits::elements(top, [&](Element e) {
        stack.push_back(e);
        return false;
      });
    }
  }
}

}  // namespace vireon::collect::recognize
