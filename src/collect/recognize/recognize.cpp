#include "collect/recognize/recognize.hpp"

#include <vector>

#include "collect/logs/scan_log_common.hpp"
#include "collect/recognize/generic.hpp"
#include "collect/recognize/traits.hpp"
#include "platform/read_only.hpp"

namespace vireon::collect::recognize {

std::string snake(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      if (i != 0 && (out.empty() || out.back() != '_')) out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Json alias_keys(const Json& value) {
  if (!value.is_object()) return value;
  Json copy = value;
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::string s = snake(it.key());
    if (s != it.key() && !copy.contains(s)) copy[s] = it.value();
  }
  return copy;
}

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

bool is_log_name(std::string_view name) noexcept {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && core::equals_icase(name.substr(name.size() - ext.size()), ext);
  };
  return ends(".jsonl") || ends(".ndjson");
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

void iter_records(const std::filesystem::path& path, const std::function<bool(Element value)>& fn) {
  logscan::LineParser parser;
  if (is_log_name(path.filename().string())) {
    logscan::LineSplitter splitter;
    bool stop = false;
    logscan::for_each_log_line(path, splitter, [&](std::string_view line) {
      if (stop) return;
      Element value;
      if (parser.parse(line, value)) stop = fn(value);
    });
    return;
  }
  const platform::FileHandle file = open_scan_file(path);  // throws when there but unreadable
  if (!file) return;
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const std::ptrdiff_t got = platform::read_some(file, buf, sizeof buf);
    if (got < 0) read_failed(path, "读取中途出错");
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  Element doc;
  if (!parser.parse(text, doc)) return;
  flatten_document(doc, fn);
}

}  // namespace vireon::collect::recognize
