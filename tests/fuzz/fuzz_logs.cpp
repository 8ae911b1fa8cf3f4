// One session log through the line splitter, the JSON-lines reader with the date and count rules,
// and the parser of every session-log source: the per-file parsers of Claude Code, Codex and
// WorkBuddy AI, and the MHAgent and WorkBuddy scans over a home holding just this file.
#include <cstdlib>

#include "collect/logs/jsonl.hpp"
#include "collect/scanners/scanners.hpp"
#include "core/paths.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "platform/env.hpp"

namespace collect = vireon::collect;
namespace core = vireon::core;
namespace fuzz = vireon::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool env = [] {
    vireon::platform::set_env_var(vireon::platform::home_variable(),
                                  core::path_text(fuzz::scratch() / "home"));
    vireon::platform::set_env_var("APPDATA", core::path_text(fuzz::scratch() / "appdata"));
    return true;
  }();
  (void)env;
  const auto path = fuzz::put("log.jsonl", data, size);
  std::size_t lines = 0;
  collect::for_each_line(path, [&](std::string_view line) {
    // Trimmed, not blank, undecodable bytes replaced: each line is valid UTF-8 text.
    fuzz::require(!line.empty() && core::utf8_valid(line));
    fuzz::require(line.find('\n') == std::string_view::npos && line.find('\r') == std::string_view::npos);
    ++lines;
  });
  fuzz::require(lines <= size);
  collect::iter_jsonl(path, [](const core::Json& v) {
    (void)core::to_date(v);
    (void)core::count_rule(v);
    (void)core::tuple_from_json(v);
    if (v.is_object()) {
      for (const auto& [k, item] : v.items()) {
        (void)core::to_date(item);
        (void)core::count_rule(item);
      }
    }
  });
  for (const auto& t : collect::claude_file(path)) (void)core::rec_obj(t);
  for (const auto& t : collect::codex_file(path)) (void)core::rec_obj(t);
  for (const auto& t : collect::wbai_file(path)) (void)core::rec_obj(t);
  fuzz::put("appdata/MHAgent/.claude/projects/-p/s.jsonl", data, size);
  fuzz::put("home/.workbuddy/projects/-p/s.jsonl", data, size);
  (void)collect::scan_mha_agent();
  (void)collect::scan_workbuddy();
  return 0;
}
