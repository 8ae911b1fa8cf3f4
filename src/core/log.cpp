/*
 * Formats log events and appends them to one process-wide destination, a file or standard error.
 * Setting, asking for and writing to the destination all take the mutex of the single Sink, so it
 * can be switched while other threads log. write formats its line before taking the lock and
 * flushes after each line.
 */
#include "core/log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "core/clock.hpp"
#include "platform/files.hpp"
#include "platform/local_time.hpp"

namespace vireon::core::log {
namespace {

struct Sink {
  std::mutex mu;
  std::FILE* file = nullptr;  // nullptr: standard error
  std::filesystem::path path;
};

Sink& sink() {
  static Sink s;
  return s;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::info:
      return "INFO";
    case Level::warning:
      return "WARNING";
    case Level::error:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

bool to_file(const std::filesystem::path& path) {
  // Opened before the old file is closed, so a failure leaves the current destination as it was.
  std::FILE* f = platform::open_append(path);
  if (f == nullptr) return false;
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = f;
  s.path = path;
  return true;
}

void to_stderr() {
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = nullptr;
  s.path.clear();
}

std::filesystem::path current_file() {
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  return s.path;
}

std::string format_line(long long epoch_ms, Level level, std::string_view message) {
  const platform::LocalTime local = platform::local_time(epoch_ms / 1000);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03} {} {}\n", local.year, local.month, local.day,
                     local.hour, local.minute, local.second, epoch_ms % 1000, level_name(level), message);
}

void write(Level level, std::string_view message) {
  const long long ms = static_cast<long long>(wall_seconds() * 1000.0);
  const std::string line = format_line(ms, level, message);
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  // Chosen under the lock; otherwise to_file or to_stderr could close the file between this choice
  // and the write.
  std::FILE* out = s.file != nullptr ? s.file : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace vireon::core::log
