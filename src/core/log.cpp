#include "core/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "core/clock.hpp"
#include "platform/files.hpp"
#include "platform/local_time.hpp"

namespace vireon::core::log {
namespace {

std::atomic<double (*)()> CLOCK{nullptr};

double now_mono() {
  double (*f)() = CLOCK.load();
  return f != nullptr ? f() : mono_seconds();
}

struct Sink {
  std::mutex mu;
  std::FILE* file = nullptr;  // nullptr: standard error
  std::filesystem::path path;
  std::uintmax_t size = 0;              // of the file as this process knows it
  std::uintmax_t limit = ROTATE_BYTES;  // the size past which the file is moved aside

  // The last warning or error written, and how often it came again since.
  bool has_last = false;
  Level last_level = Level::info;
  std::string last_message;
  double last_written = 0;
  long long repeats = 0;

  ~Sink();
};

Sink& sink();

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

std::filesystem::path numbered(const std::filesystem::path& path, int n) {
  // Appended in two steps: GCC 12's optimiser reports a false overlap for "." + to_string(n).
  std::filesystem::path p = path;
  p += ".";
  p += std::to_string(n);
  return p;
}

// Moves the full file aside and opens a fresh one; held: the sink's lock.
void rotate(Sink& s) {
  std::fclose(s.file);
  s.file = nullptr;
  std::error_code ec;
  for (int n = KEPT_FILES - 1; n >= 1; --n) {
    const std::filesystem::path from = n == 1 ? s.path : numbered(s.path, n - 1);
    // Renaming never follows a link: in the program's own folder only names change.
    std::filesystem::rename(from, numbered(s.path, n), ec);
  }
  s.file = platform::open_append(s.path);
  s.size = 0;
  if (s.file == nullptr) {
    s.path.clear();
    return;
  }
  s.size = std::filesystem::file_size(s.path, ec);
  if (ec) s.size = 0;
  // A file that could not be moved (on Windows another process may hold it open) is tried again only
  // after it grew by as much once more, not at every line.
  s.limit = s.size + ROTATE_BYTES;
}

void emit(Sink& s, const std::string& line) {
  if (s.file != nullptr && s.size > 0 && s.size + line.size() > s.limit) rotate(s);
  std::FILE* out = s.file != nullptr ? s.file : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  if (s.file != nullptr) s.size += line.size();
}

long long wall_ms() {
  return static_cast<long long>(wall_seconds() * 1000.0);
}

// Writes out the repeats held back; held: the sink's lock.
void flush_locked(Sink& s) {
  if (!s.has_last || s.repeats == 0) return;
  emit(s, format_line(wall_ms(), s.last_level, fmt::format("{}（重复 {} 次）", s.last_message, s.repeats)));
  s.repeats = 0;
}

Sink::~Sink() {
  std::lock_guard lock(mu);
  flush_locked(*this);
}

Sink& sink() {
  static Sink s;
  return s;
}

}  // namespace

bool to_file(const std::filesystem::path& path) {
  std::FILE* f = platform::open_append(path);
  if (f == nullptr) return false;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  flush_locked(s);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = f;
  s.path = path;
  s.size = ec ? 0 : size;
  s.limit = ROTATE_BYTES;
  return true;
}

void to_stderr() {
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  flush_locked(s);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = nullptr;
  s.path.clear();
  s.size = 0;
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
  const double mono = now_mono();
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  const bool same = s.has_last && level == s.last_level && message == s.last_message;
  if (same && mono - s.last_written < REPEAT_WINDOW_SECONDS) {
    ++s.repeats;
    return;
  }
  if (same) {
    // The window is over: this one is counted into the line that goes out now, which starts the next
    // window.
    ++s.repeats;
    flush_locked(s);
    s.last_written = mono;
    return;
  }
  flush_locked(s);
  emit(s, format_line(wall_ms(), level, message));
  s.has_last = level != Level::info;
  if (s.has_last) {
    s.last_level = level;
    s.last_message.assign(message);
    s.last_written = mono;
  } else {
    s.last_message.clear();
  }
}

void flush_repeats() {
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  flush_locked(s);
}

namespace testing {
void set_clock(double (*now)()) {
  CLOCK = now;
}
}  // namespace testing

}  // namespace vireon::core::log
