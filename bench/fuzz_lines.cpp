// fuzz-lines: libFuzzer target for the line-level readers and parsers of session logs. Each input
// is one log file: it goes through the line reader, the JSON-lines reader with the date and count
// rules on every member, the per-file parsers of Claude Code, Codex and WorkBuddy AI, and the
// tuple reader. Built only with clang; for coverage inside the library configure the tree with
//   CC=clang CXX=clang++ cmake -B build-fuzz -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address
// and run  build-fuzz/bin/fuzz-lines -max_len=65536 corpus/
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "collect/logs/jsonl.hpp"
#include "collect/scanners/scanners.hpp"

namespace collect = vireon::collect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("fuzz-log.jsonl", 0);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  std::size_t lines = 0;
  collect::for_each_line(path, [&](std::string_view line) {
    lines += line.empty() ? 0 : 1;
    (void)collect::to_date(line.substr(0, 64));
  });
  collect::iter_jsonl(path, [](const collect::Json& v) {
    (void)collect::to_date(v);
    (void)collect::count_rule(v);
    (void)collect::tuple_from_json(v);
    if (v.is_object()) {
      for (const auto& [k, item] : v.items()) {
        (void)collect::to_date(item);
        (void)collect::count_rule(item);
      }
    }
  });
  for (const auto& t : collect::claude_file(path)) (void)collect::rec_obj(t);
  for (const auto& t : collect::codex_file(path)) (void)collect::rec_obj(t);
  for (const auto& t : collect::wbai_file(path)) (void)collect::rec_obj(t);
  return 0;
}
