#pragma once
// The per-file pool: a source's files parsed on a few threads, the records kept in file order.
#include <filesystem>
#include <functional>
#include <vector>

#include "collect/job/job.hpp"

namespace vireon::collect {

// Per-file cache seam: parses every file and turns each tuple into a record, the records standing
// in file-list order. Files are parsed on a few threads at once, so `parser` must be safe to call
// concurrently; a parser failure fails the call.
using FileParser = std::function<std::vector<RecordTuple>(const fs::path&)>;
std::vector<R> file_cached(const std::vector<fs::path>& files, const FileParser& parser);

}  // namespace vireon::collect
