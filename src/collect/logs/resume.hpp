#pragma once
// Reading a grown log from where its last parse stopped: the bytes already parsed are only hashed,
// and the hash of the log's size at that parse must match what was stored then, so a log that was
// rewritten or cut is never taken for one that only grew.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "collect/logs/scan_log_common.hpp"

namespace vireon::collect::logscan {

// Where a parse carries on and what proves the log only grew since.
struct Resume {
  std::int64_t start = 0;     // bytes of complete lines already parsed: lines are read from here
  std::int64_t verify_s = 0;  // the log's size at the last parse (0: nothing to verify)
  std::string verify_ph;      // the hex SHA-256 of its first verify_s bytes then
};

enum class Resumed { whole, unreadable, prefix_changed };

struct ResumedRead {
  Resumed how = Resumed::whole;
  std::int64_t last_end = 0;      // just past the last line ending read (`start` when none)
  std::optional<std::string> ph;  // SHA-256 of the first `hash_s` bytes, when all were read
  std::uint64_t parsed = 0;       // bytes read from `start` on
};

// Reads `path` from `from.start` on, handing each line (untrimmed, JSON objects only) to
// `on_line(raw, trailing)`, where `trailing` is true for the last line when it has no ending yet
// (a later parse reads it again). Hashes the first `hash_s` bytes for the entry to store. When the
// first `from.verify_s` bytes do not hash to `from.verify_ph` (or the file is now shorter) the read
// stops with prefix_changed; lines handed out before then must be thrown away. `unreadable` when
// nothing is there to read; a read that fails part way throws ReadFailure.
using ResumedLine = std::function<void(std::string_view raw, bool trailing)>;
ResumedRead read_resumed(const fs::path& path, const Resume& from, std::int64_t hash_s,
                         LineSplitter& splitter, const ResumedLine& on_line);

// Bytes read_resumed has read from its start points on, over the life of the process: what a
// resumed parse costs beside the prefix it only hashes.
std::uint64_t resumed_bytes();

// The hex SHA-256 of the first `bytes` bytes of a file; nullopt when it is shorter or unreadable.
std::optional<std::string> prefix_sha256(const fs::path& path, std::int64_t bytes);

}  // namespace vireon::collect::logscan
