#include "collect/recognize/recognize.hpp"

#include "collect/logs/scan_log_common.hpp"
#include "platform/read_only.hpp"

namespace vireon::collect::recognize {

std::string snake(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      // Every capital starts a new word, so "modelID" becomes "model_i_d", not "model_id". The
      // test of the last character keeps "Model_Name" from getting a double underscore.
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
    // Looking in the copy also covers aliases added earlier in this loop: when two keys share a
    // snake form, the first one visited keeps it. Only the top level gets aliases.
    if (s != it.key() && !copy.contains(s)) copy[s] = it.value();
  }
  return copy;
}

bool is_log_name(std::string_view name) noexcept {
  auto ends = [&](std::string_view ext) {
    // The size test must come first: for a shorter name the subtraction wraps around and substr
    // throws, which ends the program in a noexcept function.
    return name.size() >= ext.size() && core::equals_icase(name.substr(name.size() - ext.size()), ext);
  };
  return ends(".jsonl") || ends(".ndjson");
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
