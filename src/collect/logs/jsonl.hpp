#pragma once
// Reading JSON-lines files line by line.
#include <filesystem>
#include <functional>
#include <string_view>

#include "collect/job/job.hpp"

namespace vireon::collect {

// Calls `fn` for every usable line of a JSON-lines file: split on LF, CR LF and CR, trimmed,
// blank lines skipped, undecodable bytes replaced by U+FFFD. Streams; never reads the file whole
// (a line longer than MAX_LINE, 64 MiB, is passed over as it streams by).
// A missing path or one that is no regular file gives no lines; a file that is there but cannot be
// opened, or whose reading fails part way, throws ReadFailure (collect/job/read_failure.hpp).
void for_each_line(const fs::path& path, const std::function<void(std::string_view line)>& fn);
// Same, handing over each line that parses as JSON (whatever its type).
void iter_jsonl(const fs::path& path, const std::function<void(const Json& value)>& fn);

}  // namespace vireon::collect
