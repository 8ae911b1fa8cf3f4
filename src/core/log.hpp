#pragma once
// The process-wide log named "vireon": one event per line,
// "YYYY-MM-DD HH:MM:SS,mmm LEVEL message" in local time; INFO and above.
// Until a destination is set the log writes to standard error.
//
// The file is kept small: when a line would take it past ROTATE_BYTES it becomes `<file>.1` (the
// former `.1` becoming `.2`, the former `.2` going), so at most KEPT_FILES files of about that size
// exist. A warning or error identical to the one just written is counted instead of written again;
// the count goes out as the message with "（重复 N 次）" appended when another line comes or when
// the same message comes again REPEAT_WINDOW_SECONDS or more after the line that stands for it.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vireon::core::log {

enum class Level { info, warning, error };

inline constexpr std::uintmax_t ROTATE_BYTES = 1024 * 1024;
inline constexpr int KEPT_FILES = 3;  // the file and two older ones
inline constexpr double REPEAT_WINDOW_SECONDS = 60.0;

// Appends to `path` from now on; false (and standard error stays the destination) when the file
// cannot be opened.
bool to_file(const std::filesystem::path& path);
void to_stderr();

// The file the log appends to, empty when it writes to standard error.
std::filesystem::path current_file();

void write(Level level, std::string_view message);

// Writes out the count of repeats held back, if any.
void flush_repeats();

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

namespace testing {
// The monotonic clock (seconds) the repeat window is measured on; nullptr restores the real one.
void set_clock(double (*now)());
}  // namespace testing

}  // namespace vireon::core::log
