#include "server/connections.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "platform/descriptors.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "server/http.hpp"
#include "server/httplib_internals.hpp"
#include "server/request_head.hpp"

namespace vireon::server {
namespace {

constexpr int LISTEN_BACKLOG = 256;
constexpr std::size_t READ_CHUNK = 16 * 1024;
constexpr std::size_t READS_PER_EVENT = 8;  // then other connections get their turn
constexpr std::size_t LINGER_MAX_BYTES = 4 * BODY_MAX_BYTES;
constexpr double ACCEPT_PAUSE_SECONDS = 0.1;  // out of descriptors: try again after this
constexpr std::uint64_t LISTENER_KEY = 0;
// A reply that has not moved for this long counts as stalled: its connection may be evicted.
constexpr double STALL_SECONDS = 2.0;
// Descriptors kept back beside half the limit (the log, the listener, the poller, the update).
constexpr std::size_t DESCRIPTOR_SPARE = 16;

// One complete request as the library reads it, and the reply it writes.
class MemoryStream final : public httplib::Stream {
 public:
  MemoryStream(const std::string& request, const std::string& peer_ip, int peer_port, std::string& out)
      : request_(request), peer_ip_(peer_ip), peer_port_(peer_port), out_(out) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, request_.size() - pos_);
    request_.copy(ptr, n, pos_);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_ip_;
    port = peer_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  const std::string& request_;
  std::size_t pos_ = 0;
  const std::string& peer_ip_;
  int peer_port_;
  std::string& out_;
};

std::string_view reason_of(int status) {
  switch (status) {
    case STATUS_BAD_REQUEST:
      return "Bad Request";
    case STATUS_REQUEST_TIMEOUT:
      return "Request Timeout";
    case STATUS_PAYLOAD_TOO_LARGE:
      return "Payload Too Large";
    case STATUS_HEADERS_TOO_LARGE:
      return "Request Header Fields Too Large";
    case STATUS_NOT_IMPLEMENTED:
      return "Not Implemented";
    default:
      return "Internal Server Error";
  }
}

std::string_view error_of(int status) {
  switch (status) {
    case STATUS_BAD_REQUEST:
      return "bad request";
    case STATUS_REQUEST_TIMEOUT:
      return "request timeout";
    case STATUS_PAYLOAD_TOO_LARGE:
      return "request body too large";
    case STATUS_HEADERS_TOO_LARGE:
      return "request head too large";
    case STATUS_NOT_IMPLEMENTED:
      return "transfer coding not supported";
    default:
      return "internal error";
  }
}

// A refusal of the connection layer: a JSON error, and the connection closes after it.
std::string refusal(int status) {
  const std::string body = std::string(R"({"ok":false,"error":")") + std::string(error_of(status)) + "\"}";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_of(status)) +
         "\r\nContent-Type: " + JSON_CONTENT_TYPE + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

struct Job {
  std::uint64_t key = 0;
  // Where the handler thread sends the reply itself, NO_SOCKET when the watching thread must (a
  // reply must wait behind bytes still queued there). The watching thread keeps the socket open
  // while the request is out.
  platform::SocketHandle socket = platform::NO_SOCKET;
  std::string request;
  std::string peer_ip;
  int peer_port = 0;
  bool close = false;
};

struct Done {
  std::uint64_t key = 0;
  std::string reply;
  std::size_t sent = 0;  // bytes of the reply the handler thread sent itself
  bool failed = false;   // the connection broke while the handler thread sent
  bool close = false;
};

struct Connection {
  enum class Phase { head, body, busy, sending, lingering };

  std::uint64_t key = 0;
  platform::SocketHandle socket = platform::NO_SOCKET;
  std::string peer_ip;
  int peer_port = 0;
  Phase phase = Phase::head;
  double started = 0;   // when the current request began to be awaited
  double deadline = 0;  // when the current phase gives up
  double moved = 0;     // when the reply being sent last got bytes out (or was handed over)
  bool kept = false;    // a reply went out: the connection waits for a further request
  std::string in;       // bytes read and not yet taken
  std::size_t scanned = 0;
  RequestHead head;
  ChunkedDecoder chunked;
  std::string body;
  std::string out;
  std::size_t sent = 0;
  bool close_after = false;
  std::size_t served = 0;
  std::size_t drained = 0;
  bool reading = true;
  bool writing = false;
  bool gone = false;  // the peer went while its request was out: closed when the reply is back
};

class ConnectionLoop final : public httplib::TaskQueue {
 public:
  ConnectionLoop(httplib::Server& srv, const ConnectionLimits& limits)
      : srv_(srv),
        limits_(limits),
        cap_(connection_cap(platform::descriptor_limit(), limits.max_connections)) {
    auto& slot = internals::listen_socket(srv_);
    socket_t real = slot.load();
    const platform::SocketHandle placeholder =
        real == INVALID_SOCKET ? platform::NO_SOCKET : platform::open_unreachable_listener();
    if (real != INVALID_SOCKET && placeholder == platform::NO_SOCKET)
      core::log::warning("连接处理无法接管监听端口，改用库自带的线程池");
    if (placeholder == platform::NO_SOCKET ||
        !slot.compare_exchange_strong(real, static_cast<socket_t>(placeholder))) {
      // Not bound, stopped already, or no placeholder: the library keeps its own way.
      platform::close_socket(placeholder);
      fallback_ = std::make_unique<httplib::ThreadPool>(limits_.handler_threads);
      return;
    }
    listener_ = static_cast<platform::SocketHandle>(real);
    platform::set_nonblocking(listener_);
    platform::set_listen_backlog(listener_, LISTEN_BACKLOG);
    poller_.watch(listener_, LISTENER_KEY, true, false);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, limits_.handler_threads); ++i)
      handlers_.emplace_back([this] { handler_thread(); });
    loop_ = std::thread([this] { watch_thread(); });
  }

  ~ConnectionLoop() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    // Only the placeholder could give the library a connection, and no one can reach it.
    if (fallback_) return fallback_->enqueue(std::move(fn));
    fn();
  }

  void shutdown() override {
    if (fallback_) {
      if (!shut_) fallback_->shutdown();
      shut_ = true;
      return;
    }
    if (shut_) return;
    shut_ = true;
    // The handler threads first: they may be sending on sockets that the watching thread closes
    // when it ends.
    {
      std::lock_guard lock(jobs_mu_);
      handlers_stop_ = true;
      jobs_.clear();
    }
    jobs_cv_.notify_all();
    for (auto& t : handlers_) t.join();
    handlers_.clear();
    stopping_.store(true);
    poller_.wake();
    if (loop_.joinable()) loop_.join();
  }

 private:
  // ---- handler threads ----

  void handler_thread() {
    platform::set_thread_name("vr-http");
    for (;;) {
      Job job;
      {
        std::unique_lock lock(jobs_mu_);
        jobs_cv_.wait(lock, [this] { return handlers_stop_ || !jobs_.empty(); });
        if (handlers_stop_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      Done done;
      done.key = job.key;
      try {
        // The library calls this once it has read the request line and the headers, before any
        // route runs.
        bool parsed = false;
        const auto mark_parsed = [&parsed](httplib::Request&) { parsed = true; };
        MemoryStream stream(job.request, job.peer_ip, job.peer_port, done.reply);
        bool closed = false;
        bool ok = internals::process_request(srv_, stream, job.close, closed, mark_parsed);
        if (!parsed && !job.close) {
          // The library refused the request before any route saw it (a request line it cannot
          // parse, one too long): that refusal closes the connection, so it is made again
          // as the last reply, which says "Connection: close". Nothing ran, so nothing runs twice.
          done.reply.clear();
          MemoryStream again(job.request, job.peer_ip, job.peer_port, done.reply);
          ok = internals::process_request(srv_, again, true, closed, nullptr);
        }
        done.close = job.close || closed || !ok || !parsed;
      } catch (...) {
        done.reply = refusal(STATUS_SERVER_ERROR);
        done.close = true;
      }
      // Most replies fit the socket's buffer at once: sending here spares the watching thread a
      // copy and a round trip. What does not fit, it sends.
      while (job.socket != platform::NO_SOCKET && done.sent < done.reply.size()) {
        const long n =
            platform::send_some(job.socket, done.reply.data() + done.sent, done.reply.size() - done.sent);
        if (n == platform::IO_WOULD_BLOCK) break;
        if (n < 0) {
          done.failed = true;
          break;
        }
        done.sent += static_cast<std::size_t>(n);
      }
      {
        std::lock_guard lock(done_mu_);
        done_.push_back(std::move(done));
      }
      // One wake-up covers every reply queued before the watching thread takes them.
      if (!wake_pending_.exchange(true)) poller_.wake();
    }
  }

  // ---- the watching thread ----

  void watch_thread() {
    platform::set_thread_name("vr-conn");
    std::vector<platform::Poller::Event> events;
    while (!stopping_.load()) {
      poller_.wait(next_timeout_ms(), events);
      now_ = core::mono_seconds();
      take_replies();
      for (const auto& e : events) {
        if (e.key == LISTENER_KEY) {
          accept_all();
          continue;
        }
        const auto it = conns_.find(e.key);
        if (it == conns_.end()) continue;
        Connection& c = *it->second;
        if (e.writable && c.writing && !flush(c)) continue;
        if ((e.readable || e.broken) && c.reading) {
          on_readable(c);  // a broken connection reads as ended or failed there
        } else if (e.broken) {
          gone(c);  // the peer is gone while its reply is prepared or sent
        }
      }
      sweep();
    }
    for (auto& [key, c] : conns_) platform::close_socket(c->socket);
    conns_.clear();
    platform::close_socket(listener_);
  }

  int next_timeout_ms() const {
    double next = accept_paused_ ? accept_resume_ : -1;
    for (const auto& [key, c] : conns_) {
      if (c->phase == Connection::Phase::busy) continue;
      if (next < 0 || c->deadline < next) next = c->deadline;
    }
    // With connections open the loop looks around at least once a second, whatever it waits for.
    if (next < 0) return conns_.empty() ? -1 : 1000;
    const double ms = (next - core::mono_seconds()) * 1000.0 + 1;
    return static_cast<int>(std::clamp(ms, 0.0, 1000.0));
  }

  void accept_all() {
    for (int i = 0; i < 64; ++i) {
      platform::Accepted a = platform::accept_connection(listener_);
      if (a.kind == platform::Accepted::Kind::none) return;
      if (a.kind != platform::Accepted::Kind::connection) {
        // Out of descriptors (or a listener in trouble): stop watching it for a moment rather
        // than spin on it.
        poller_.change(listener_, LISTENER_KEY, false, false);
        accept_paused_ = true;
        accept_resume_ = now_ + ACCEPT_PAUSE_SECONDS;
        return;
      }
      if (conns_.size() >= cap_ && !evict_one()) {
        platform::close_socket(a.socket);
        continue;
      }
      auto c = std::make_unique<Connection>();
      c->key = next_key_++;
      c->socket = a.socket;
      c->peer_ip = std::move(a.peer_ip);
      c->peer_port = a.peer_port;
      c->started = now_;
      c->deadline = now_ + limits_.head_seconds;
      if (!poller_.watch(c->socket, c->key, true, false)) {
        platform::close_socket(c->socket);
        continue;
      }
      conns_.emplace(c->key, std::move(c));
    }
  }

  // Makes room for a new connection. The order: one closing anyway; then one that never completed
  // a request, or whose reply has not moved for STALL_SECONDS (a client that does not read), the
  // one waiting longest first; then a kept connection waiting for its next request, the longest
  // waiting first. A request in a handler's hands and a reply that moves are never cut. False when
  // nothing may go.
  bool evict_one() {
    Connection* victim = nullptr;
    double victim_since = 0;
    int victim_rank = 0;
    for (auto& [key, c] : conns_) {
      int rank = 0;
      double since = c->started;
      switch (c->phase) {
        case Connection::Phase::lingering:
          rank = 1;
          break;
        case Connection::Phase::head:
        case Connection::Phase::body:
          rank = c->kept ? 3 : 2;
          break;
        case Connection::Phase::sending:
          if (now_ - c->moved < STALL_SECONDS) continue;
          rank = 2;
          since = c->moved;
          break;
        case Connection::Phase::busy:
          continue;
      }
      if (!victim || rank < victim_rank || (rank == victim_rank && since < victim_since)) {
        victim = c.get();
        victim_rank = rank;
        victim_since = since;
      }
    }
    if (!victim) return false;
    close(*victim);
    return true;
  }

  void set_interest(Connection& c, bool read, bool write) {
    if (c.reading == read && c.writing == write) return;
    c.reading = read;
    c.writing = write;
    poller_.change(c.socket, c.key, read, write);
  }

  // A connection whose peer went: closed now, or once its request is back from the handler thread
  // (which may be sending on the socket). Until then the poller no longer watches it.
  void gone(Connection& c) {
    if (c.phase != Connection::Phase::busy) return close(c);
    poller_.forget(c.socket);
    c.gone = true;
  }

  void close(Connection& c) {
    poller_.forget(c.socket);
    platform::close_socket(c.socket);
    conns_.erase(c.key);  // `c` is gone after this
  }

  // False when the connection was closed.
  bool on_readable(Connection& c) {
    char buf[READ_CHUNK];
    for (std::size_t i = 0; i < READS_PER_EVENT; ++i) {
      const long n = platform::receive_some(c.socket, buf, sizeof buf);
      if (n == platform::IO_WOULD_BLOCK) break;
      if (n == platform::IO_END || n == platform::IO_FAILED) {
        // The client is done sending. A request it finished is still answered (the reply may
        // still reach a half-closed client); anything else ends here.
        if (c.phase == Connection::Phase::lingering) {
          close(c);
          return false;
        }
        if (!advance(c)) return false;
        if (c.phase == Connection::Phase::busy || c.phase == Connection::Phase::sending) {
          c.close_after = true;
          set_interest(c, false, c.writing);
          return true;
        }
        close(c);
        return false;
      }
      if (c.phase == Connection::Phase::lingering) {
        c.drained += static_cast<std::size_t>(n);
        if (c.drained > LINGER_MAX_BYTES) {
          close(c);
          return false;
        }
        continue;
      }
      c.in.append(buf, static_cast<std::size_t>(n));
      if (!advance(c)) return false;
      // A short read emptied the socket: the poller reports the next bytes (no read to learn it).
      if (!c.reading || static_cast<std::size_t>(n) < sizeof buf) break;
    }
    return true;
  }

  // Takes what `in` holds as far as it goes; false when the connection was closed.
  bool advance(Connection& c) {
    for (;;) {
      if (c.phase == Connection::Phase::head) {
        if (c.in.empty()) return true;
        if (c.kept && c.deadline - c.started <= limits_.idle_seconds)
          c.deadline = c.started + limits_.head_seconds;
        const std::size_t end = find_head_end(c.in, c.scanned);
        if (end == std::string::npos && c.in.size() < HEAD_MAX_BYTES + 2) {
          c.scanned = c.in.size();
          return true;
        }
        RequestHead h = read_head(c.in);
        if (h.state == RequestHead::State::refused) return refuse(c, h.status);
        if (h.state == RequestHead::State::incomplete) {
          c.in.erase(0, h.skipped);
          c.scanned = c.in.size();
          return true;
        }
        c.in.erase(0, h.skipped + h.head_bytes);
        c.scanned = 0;
        c.head = std::move(h);
        c.body.clear();
        c.chunked = ChunkedDecoder();
        if (c.head.framing == Framing::none) return dispatch(c);
        c.phase = Connection::Phase::body;
        c.deadline = now_ + limits_.body_seconds;
        const bool has_body = c.head.framing == Framing::chunked || c.head.content_length > 0;
        if (c.head.expects_continue && has_body && c.in.empty()) {
          c.out += "HTTP/1.1 100 Continue\r\n\r\n";
          if (!flush(c)) return false;
        }
        continue;
      }
      if (c.phase == Connection::Phase::body) {
        if (c.head.framing == Framing::length) {
          const std::size_t want = static_cast<std::size_t>(c.head.content_length) - c.body.size();
          const std::size_t n = std::min(want, c.in.size());
          c.body.append(c.in, 0, n);
          c.in.erase(0, n);
          if (c.body.size() < c.head.content_length) return true;
          return dispatch(c);
        }
        std::size_t used = 0;
        const auto step = c.chunked.feed(c.in, used, c.body);
        c.in.erase(0, used);
        if (step == ChunkedDecoder::Step::refused) return refuse(c, c.chunked.status());
        if (step == ChunkedDecoder::Step::more) return true;
        return dispatch(c);
      }
      return true;
    }
  }

  bool dispatch(Connection& c) {
    Job job;
    job.key = c.key;
    job.request = std::move(c.head.forwarded);
    if (c.head.framing != Framing::none)
      job.request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    job.request += "\r\n";
    job.request += c.body;
    c.body.clear();
    c.body.shrink_to_fit();
    job.peer_ip = c.peer_ip;
    job.peer_port = c.peer_port;
    if (c.out.empty()) job.socket = c.socket;
    job.close = ++c.served >= limits_.requests_per_connection || c.head.closes;
    c.phase = Connection::Phase::busy;
    set_interest(c, false, c.writing);
    {
      std::lock_guard lock(jobs_mu_);
      jobs_.push_back(std::move(job));
    }
    jobs_cv_.notify_one();
    return true;
  }

  bool refuse(Connection& c, int status) {
    c.in.clear();
    c.body.clear();
    c.out += refusal(status);
    c.phase = Connection::Phase::sending;
    c.close_after = true;
    c.deadline = now_ + limits_.send_seconds;
    c.moved = now_;
    set_interest(c, false, c.writing);
    return flush(c);
  }

  void take_replies() {
    std::deque<Done> ready;
    wake_pending_.store(false);
    {
      std::lock_guard lock(done_mu_);
      ready.swap(done_);
    }
    for (auto& d : ready) {
      const auto it = conns_.find(d.key);
      if (it == conns_.end()) continue;
      Connection& c = *it->second;
      if (c.gone || d.failed) {
        close(c);
        continue;
      }
      if (c.out.empty()) {
        c.out = std::move(d.reply);
        c.sent = d.sent;
      } else {
        c.out += d.reply;
      }
      c.close_after = c.close_after || d.close;
      c.phase = Connection::Phase::sending;
      c.deadline = now_ + limits_.send_seconds;
      c.moved = now_;
      flush(c);
    }
  }

  // Sends what `out` holds; false when the connection was closed.
  bool flush(Connection& c) {
    while (c.sent < c.out.size()) {
      const long n = platform::send_some(c.socket, c.out.data() + c.sent, c.out.size() - c.sent);
      if (n == platform::IO_WOULD_BLOCK) {
        set_interest(c, c.reading, true);
        return true;
      }
      if (n < 0) {
        close(c);
        return false;
      }
      c.sent += static_cast<std::size_t>(n);
      if (n > 0) c.moved = now_;
    }
    c.out.clear();
    c.out.shrink_to_fit();
    c.sent = 0;
    if (c.phase != Connection::Phase::sending) {
      set_interest(c, c.reading, false);
      return true;
    }
    if (c.close_after) return linger(c);
    // Ready for the next request, which may have arrived already.
    c.phase = Connection::Phase::head;
    c.kept = true;
    c.started = now_;
    c.deadline = now_ + (c.in.empty() ? limits_.idle_seconds : limits_.head_seconds);
    set_interest(c, true, false);
    return advance(c);
  }

  // After a closing reply: the sending side ends, and what the client still sends is read and
  // dropped for a moment, so that its pending bytes do not turn the close into a reset that could
  // destroy the reply before the client read it.
  bool linger(Connection& c) {
    platform::shutdown_sending(c.socket);
    c.phase = Connection::Phase::lingering;
    c.in.clear();
    c.in.shrink_to_fit();
    c.deadline = now_ + limits_.linger_seconds;
    set_interest(c, true, false);
    return true;
  }

  void sweep() {
    if (accept_paused_ && now_ >= accept_resume_) {
      accept_paused_ = false;
      poller_.change(listener_, LISTENER_KEY, true, false);
      accept_all();
    }
    std::vector<std::uint64_t> late;
    for (const auto& [key, c] : conns_) {
      if (c->phase != Connection::Phase::busy && now_ >= c->deadline) late.push_back(key);
    }
    for (const auto key : late) {
      Connection& c = *conns_.at(key);
      const bool waiting_quietly = c.phase == Connection::Phase::head && c.in.empty();
      if (c.phase == Connection::Phase::body || (c.phase == Connection::Phase::head && !waiting_quietly)) {
        refuse(c, STATUS_REQUEST_TIMEOUT);
      } else {
        close(c);
      }
    }
  }

  httplib::Server& srv_;
  const ConnectionLimits limits_;
  const std::size_t cap_;  // connections kept open at most
  std::unique_ptr<httplib::ThreadPool> fallback_;
  bool shut_ = false;
  std::atomic<bool> stopping_{false};

  platform::Poller poller_;
  platform::SocketHandle listener_ = platform::NO_SOCKET;
  std::thread loop_;
  std::vector<std::thread> handlers_;

  // Owned by the watching thread.
  std::map<std::uint64_t, std::unique_ptr<Connection>> conns_;
  std::uint64_t next_key_ = LISTENER_KEY + 1;
  double now_ = core::mono_seconds();
  bool accept_paused_ = false;
  double accept_resume_ = 0;

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  bool handlers_stop_ = false;  // under jobs_mu_
  std::deque<Job> jobs_;
  std::mutex done_mu_;
  std::deque<Done> done_;
  std::atomic<bool> wake_pending_{false};
};

}  // namespace

#if defined(__SANITIZE_THREAD__)
// The HTTP library comes from the system, built without ThreadSanitizer: the sanitizer sees the
// string and memory calls it makes but not the synchronisation around them (its function-local
// statics are read through an uninstrumented guard check), and reports races between handler
// threads that cannot happen. Its calls are left out; this code and the handlers stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

std::size_t connection_cap(std::size_t descriptor_limit, std::size_t max) {
  if (descriptor_limit == 0) return std::max<std::size_t>(max, 1);
  const std::size_t half = descriptor_limit / 2;
  const std::size_t fit = half > DESCRIPTOR_SPARE ? half - DESCRIPTOR_SPARE : 1;
  return std::clamp<std::size_t>(fit, 1, std::max<std::size_t>(max, 1));
}

httplib::TaskQueue* make_connection_loop(httplib::Server& srv, const ConnectionLimits& limits) {
  return new ConnectionLoop(srv, limits);
}

}  // namespace vireon::server
