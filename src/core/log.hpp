#pragma once
// The process-wide log named "vireon": one event per line,
// "YYYY-MM-DD HH:MM:SS,mmm LEVEL message" in local time; INFO and above.
// Until a destination is set the log writes to standard error.
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vireon::core::log {

enum class Level { info, warning, error };

// Appends to `path` from now on; false (and standard error stays the destination) when the file
// cannot be opened.
bool to_file(const std::filesystem::path& path);
void to_stderr();

// The file the log appends to, empty when it writes to standard error.
std::filesystem::path current_file();

void write(Level level, std::string_view message);

// "YYYY-MM-DD HH:MM:SS,mmm LEVEL message" for the given local time in milliseconds since the epoch.
std::string format_line(long long epoch_ms, Level level, std::string_view message);

template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warning(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::warning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::error, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vireon::core::log
