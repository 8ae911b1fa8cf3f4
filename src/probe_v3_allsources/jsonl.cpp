// Streaming reader of JSON-lines logs. The hot path of a collection run: lines are handed out as
// views into one large read buffer per thread, and only a line that fails UTF-8 validation is
// copied (to replace its broken bytes by U+FFFD).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <simdjson.h>

#include "core/text.hpp"
#include "probe_v3_allsources/record.hpp"

namespace vireon::probe_v3_allsources {

namespace {

constexpr std::size_t READ_CHUNK = 1 << 20;  // bytes asked of each read()
// A buffer that grew past this for one long line is given back after the file.
constexpr std::size_t KEEP_BUFFER = 8 << 20;

// Opens a log for reading. Only regular files are read: a fifo, socket or device that carries a
// log's name (or a link to one) would block the scan or stream without end. Opening does not wait
// for a fifo's writer; the descriptor is switched back to blocking reads afterwards.
class Fd {
 public:
  explicit Fd(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    struct stat st {};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

struct LineBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  bool busy = false;

  void ensure(std::size_t n) {
    if (n <= capacity) return;
    std::size_t cap = capacity == 0 ? READ_CHUNK * 2 : capacity;
    while (cap < n) cap *= 2;
    auto fresh = std::make_unique<char[]>(cap);
    data = std::move(fresh);
    capacity = cap;
  }
};

// Hands one raw line (without its ending) to `fn` after trimming, skipping blank lines and
// repairing invalid UTF-8.
template <typename Fn>
void emit(const char* b, const char* e, std::string& repaired, Fn& fn) {
  std::string_view line = core::trim(std::string_view(b, static_cast<std::size_t>(e - b)));
  if (line.empty()) return;
  if (simdjson::validate_utf8(line.data(), line.size())) {
    fn(line);
    return;
  }
  repaired = core::utf8_repair(line);
  std::string_view fixed = core::trim(repaired);
  if (!fixed.empty()) fn(fixed);
}

}  // namespace

// An unopenable path, or one that is no regular file, gives no lines.
void for_each_line(const fs::path& path, const std::function<void(std::string_view line)>& fn) {
  Fd fd(path);
  if (fd.get() < 0) return;
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif

  thread_local LineBuffer shared;
  LineBuffer own;  // used only when `fn` itself reads another file on this thread
  LineBuffer& buf = shared.busy ? own : shared;
  buf.busy = true;
  struct Release {
    LineBuffer& b;
    ~Release() {
      b.busy = false;
      if (b.capacity > KEEP_BUFFER) {
        b.data.reset();
        b.capacity = 0;
      }
    }
  } release{buf};

  buf.ensure(READ_CHUNK * 2);
  std::string repaired;
  std::size_t start = 0, end = 0;  // unread bytes are buf.data[start, end)
  bool skip_lf = false;            // the previous chunk ended with CR: an LF right after it belongs to it
  for (;;) {
    if (start > 0 && start == end) start = end = 0;
    if (buf.capacity - end < READ_CHUNK) {
      // Move the partial line to the front, growing the buffer only for a line longer than it.
      const std::size_t pending = end - start;
      if (start > 0) {
        std::memmove(buf.data.get(), buf.data.get() + start, pending);
        start = 0;
        end = pending;
      }
      if (buf.capacity - end < READ_CHUNK) {
        LineBuffer bigger;
        bigger.ensure(end + READ_CHUNK);
        std::memcpy(bigger.data.get(), buf.data.get(), end);
        buf.data = std::move(bigger.data);
        buf.capacity = bigger.capacity;
      }
    }
    ssize_t got;
    do {
      got = ::read(fd.get(), buf.data.get() + end, buf.capacity - end);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return;  // a failing read ends the sequence; lines already given stay given
    if (got == 0) break;
    char* const base = buf.data.get();
    std::size_t scan_from = end;
    end += static_cast<std::size_t>(got);
    if (skip_lf && scan_from < end) {
      if (base[scan_from] == '\n') {
        ++scan_from;
        start = scan_from;
      }
      skip_lf = false;
    }

    // The next CR is searched once per chunk, not once per line: most logs have none.
    const char* cr = static_cast<const char*>(std::memchr(base + scan_from, '\r', end - scan_from));
    const char* p = base + scan_from;
    const char* const stop = base + end;
    while (p < stop) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(stop - p)));
      const char* brk = lf;
      if (cr != nullptr && (lf == nullptr || cr < lf)) brk = cr;
      if (brk == nullptr) break;
      emit(base + start, brk, repaired, fn);
      const char* next = brk + 1;
      if (brk == cr) {
        if (next < stop) {
          if (*next == '\n') ++next;
        } else {
          skip_lf = true;
        }
        cr = static_cast<const char*>(std::memchr(next, '\r', static_cast<std::size_t>(stop - next)));
      }
      p = next;
      start = static_cast<std::size_t>(next - base);
    }
  }
  if (end > start) emit(buf.data.get() + start, buf.data.get() + end, repaired, fn);
}

void iter_jsonl(const fs::path& path, const std::function<void(const Json& value)>& fn) {
  for_each_line(path, [&fn](std::string_view line) {
    Json value = Json::parse(line.begin(), line.end(), nullptr, false);
    if (!value.is_discarded()) fn(value);
  });
}

}  // namespace vireon::probe_v3_allsources
