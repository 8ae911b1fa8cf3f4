#pragma once
// Reading other programs' files without changing them: regular files opened read-only and without
// blocking, folder listings with the kind of each entry, private temporary folders, and the file
// copy behind the private copies of databases.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_handle.hpp"

namespace vireon::platform {

// Opens `path` for reading if it is a regular file, never blocking on a FIFO or a device that
// carries the name; with `sequential` the system is told it will be read front to back. An empty
// handle when the file is missing, unreadable or no regular file.
FileHandle open_read_only(const std::filesystem::path& path, bool sequential = false) noexcept;

// One read of up to `cap` bytes, retried when interrupted: the count, 0 at the end, -1 on failure.
std::ptrdiff_t read_some(const FileHandle& file, char* dst, std::size_t cap) noexcept;

enum class EntryKind {
  file,  // a regular file
  folder,
  link_to_file,    // a link whose target exists and is no folder
  link_to_folder,  // a link whose target is a folder
  other,           // a FIFO, device or socket, a broken link, or an entry whose kind could not be told
};

struct FolderEntry {
  std::string name;
  EntryKind kind;
};

// The entries of `folder` without "." and "..", in the order the system lists them; nullopt
// when it is missing, no folder, or unreadable.
std::optional<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder);

// Makes a new folder that only this account can use, named like `pattern` with its last six
// characters (which must be "XXXXXX") replaced so that the name is new. nullopt, with the system's
// reason in `reason`, when it cannot be made.
std::optional<std::filesystem::path> make_private_folder(const std::filesystem::path& pattern,
                                                         std::string& reason);

// What a failed copy_file_with_times could not do.
struct CopyFailure {
  bool at_source = true;     // the step failed on `from` (else on `to`)
  bool not_regular = false;  // `from` is no regular file (then `step` and `reason` are empty)
  std::string step;          // "open", "stat", "create", "read", "write", "utime" or "close"
  std::string reason;        // the system's message
};

// Copies the bytes of the regular file `from` to the new file `to` (made for this account only,
// never replacing a file), then gives it the access and modification times of `from`. `from` is
// opened read-only and without blocking, so a FIFO or device in its place is refused, never read.
std::optional<CopyFailure> copy_file_with_times(const std::filesystem::path& from,
                                                const std::filesystem::path& to);

}  // namespace vireon::platform
