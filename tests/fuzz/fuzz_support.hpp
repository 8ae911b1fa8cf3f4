#pragma once
// What the fuzz targets share: a scratch folder of their own for inputs that the code under test
// reads from files, and the entry every target defines.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vireon::fuzz {

// A folder for this process, made once and removed when the process exits normally (a run that
// ends by a crash leaves it behind). In memory (/dev/shm) where the system has such a folder, else
// in the temporary folder: the targets that hand the code under test a file write one or more per
// input, and a disk makes that the cost of the run.
inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    const auto base = std::filesystem::is_directory(shm, ec) && ::access("/dev/shm", W_OK) == 0
                          ? shm
                          : std::filesystem::temp_directory_path();
    auto d = base / ("vr-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  // Registered once the folder's path is made, so it runs before that path is destroyed.
  static const int removal = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(scratch(), ec);
  });
  (void)removal;
  return dir;
}

// Writes the input to `path` below the scratch folder (folders made as needed) and gives its path.
// Its folders are made once per process: a target writes the same few paths for every input, and
// asking the system again for each one cost a good share of a run.
inline std::filesystem::path put(const std::filesystem::path& rel, const std::uint8_t* data,
                                 std::size_t size) {
  static std::set<std::filesystem::path> made;
  const auto p = scratch() / rel;
  if (made.insert(p.parent_path()).second) std::filesystem::create_directories(p.parent_path());
  // A stream opens the path in its own encoding (wide on Windows), where fopen would need narrow text.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) std::abort();
  if (size > 0 && !f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size)))
    std::abort();
  return p;
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken promise of the code under test: libFuzzer reports an abort as a finding.
inline void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace vireon::fuzz
