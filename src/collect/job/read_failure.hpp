#pragma once
// A file, folder or database that is there but could not be read this time (descriptors used up,
// no permission, a lock held past its wait, an I/O error). Such a failure fails the source's scan
// for this build: it is never taken for "nothing there", so no empty answer is counted or cached
// for it, and the next build tries again.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/file_handle.hpp"

namespace vireon::collect {

class ReadFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ReadFailure naming `path` and what went wrong.
[[noreturn]] void read_failed(const std::filesystem::path& path, std::string_view what);

// Opens a file of another tool read-only for scanning (see platform::open_read_only). An empty
// handle when there is nothing to read there: the path does not exist, or it names no regular
// file (a folder, FIFO or device). Throws ReadFailure when a regular file is there but cannot be
// opened.
platform::FileHandle open_scan_file(const std::filesystem::path& path, bool sequential = true);

// After a folder listing failed: returns when the folder is not there, is no folder or may not be
// read by this account (such a folder is passed over, as it will be next time); throws ReadFailure
// when it is there and failed for another reason (descriptors used up, an I/O error).
void check_folder_failure(const std::filesystem::path& folder);

// True for an SQLite result code (primary or extended) that says a database is there but could not
// be read this time: a lock held past the wait, no descriptor or memory left, no permission, an I/O
// error. "Not a database", a missing table and a damaged page are answers about the file instead.
bool sqlite_read_failure(int code) noexcept;

}  // namespace vireon::collect
