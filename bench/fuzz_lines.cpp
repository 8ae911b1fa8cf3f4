// fuzz-lines: libFuzzer target for the line-level readers and parsers of session logs. Each input
// is one log file: it goes through the line reader, the JSON-lines reader with the date and count
// rules on every member, the per-file parsers of Claude Code, Codex and WorkBuddy AI, and the
// tuple reader. The libFuzzer build needs clang; for coverage inside the library configure with
//   CC=clang CXX=clang++ cmake -B build-fuzz -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address
// and run  build-fuzz/bin/fuzz-lines -max_len=65536 corpus/
//
// Built with VIREON_FUZZ_REPLAY (the normal build does so with any compiler, as fuzz-lines-replay)
// it has a main of its own instead that feeds every file named on the command line, and every
// file below every folder named there, to the same entry: a crash found by the fuzzer replays
// without clang, and CI runs a few inputs through it.
//   fuzz-lines-replay FILE-OR-FOLDER...
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef VIREON_FUZZ_REPLAY
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>
#endif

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

#ifdef VIREON_FUZZ_REPLAY
namespace {

namespace fs = std::filesystem;

// Every regular file named, or below a folder named, in path order within each folder.
bool inputs_of(const fs::path& arg, std::vector<fs::path>& out) {
  std::error_code ec;
  if (fs::is_regular_file(arg, ec)) {
    out.push_back(arg);
    return true;
  }
  if (!fs::is_directory(arg, ec)) return false;
  std::vector<fs::path> found;
  for (fs::recursive_directory_iterator it(arg, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) found.push_back(it->path());
  }
  if (ec) return false;
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: fuzz-lines-replay FILE-OR-FOLDER...\n";
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!inputs_of(argv[i], inputs)) {
      std::cerr << "fuzz-lines-replay: cannot read " << argv[i] << "\n";
      return 1;
    }
  }
  for (const fs::path& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::cerr << "fuzz-lines-replay: cannot read " << p.string() << "\n";
      return 1;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  std::cout << "replayed " << inputs.size() << " inputs\n";
  return inputs.empty() ? 1 : 0;
}
#endif
