#pragma once
// Files, folders and the account, as the system names them.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_handle.hpp"

namespace vireon::platform {

// Writes `content` to a new file named `<prefix><pid>-XXXXXX<suffix>` in `dir` (the process id of
// the writer, then six random characters; mode 0600: the owner's only), flushes it to disk and renames it
// over `target` in one step. Returns an error text on failure (the temporary file is removed and the old
// target stays intact), nullopt on success.
std::optional<std::string> replace_file(const std::filesystem::path& dir, const std::filesystem::path& target,
                                        std::string_view content, std::string_view prefix,
                                        std::string_view suffix);

// A file written in pieces under a temporary name `<prefix><pid>-XXXXXX<suffix>` in `dir` (made like
// replace_file's) and put over its target in one rename by commit, so a reader of the target sees
// the old file or the whole new one. Going away uncommitted removes the temporary file.
class TempFileWriter {
 public:
  TempFileWriter(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix);
  ~TempFileWriter();
  TempFileWriter(const TempFileWriter&) = delete;
  TempFileWriter& operator=(const TempFileWriter&) = delete;

  // The creation's error text, nullopt when the temporary file exists.
  const std::optional<std::string>& create_error() const noexcept { return create_error_; }
  const std::filesystem::path& temp_path() const noexcept { return temp_; }
  // Appends bytes: an error text on failure.
  std::optional<std::string> write(std::string_view bytes);
  // Flushes the file to disk, closes it and renames it over `target`: an error text on failure
  // (then the temporary file is removed).
  std::optional<std::string> commit(const std::filesystem::path& target);

 private:
  FileHandle file_;
  std::filesystem::path temp_;
  std::optional<std::string> create_error_;
  bool done_ = false;
};

// Opens `path` for appending bytes as they are (no line-end translation), creating it when missing
// (mode 0600); other programs may read it meanwhile. On Linux a link of that name, anything but a
// plain file of this account, or a file with a second name (a hard link) is refused and an
// existing file is narrowed to 0600. nullptr when it cannot be opened.
std::FILE* open_append(const std::filesystem::path& path);
// Creates `path` for writing bytes as they are, failing when anything (a link too) already has that
// name, so no other file is ever written in its place. nullptr when it cannot be created.
std::FILE* create_new(const std::filesystem::path& path);

// The id of the running process.
int process_id();

// Whether a process with this id exists (also one of another account, which cannot be signalled).
bool process_alive(int pid);

// The system temporary folder (the platform's usual one when the environment names none).
std::filesystem::path temp_dir();

// The home folder the account database gives the current user; nullopt when it has none.
std::optional<std::filesystem::path> account_home();

// The current user's account id as text (the number on Linux).
std::string user_id();

// Full path of the running executable; empty when the system does not say.
std::filesystem::path exe_path();

}  // namespace vireon::platform
