// The service's own connection handling underneath: a non-blocking listener and its connections
// watched by the poller, the wake-up from another thread, the placeholder listener nobody can
// reach, and name resolution for outgoing connections.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <afunix.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.hpp"
#include "platform/resolve.hpp"
#include "platform/trust_store.hpp"

namespace vireon::platform {
namespace {

#ifdef _WIN32
using RawSocket = SOCKET;
using AddrLen = int;
// Shutting down with this value ends the sending side alone, so a client that has used it can
// still receive the reply.
constexpr int SEND_END = SD_SEND;
void close_raw(RawSocket s) {
  ::closesocket(s);
}
#else
using RawSocket = int;
using AddrLen = socklen_t;
constexpr int SEND_END = SHUT_WR;
void close_raw(RawSocket s) {
  ::close(s);
}
#endif

class Sockets : public ::testing::Test {
 protected:
  // Winsock refuses socket calls until WSAStartup has succeeded. A failed ASSERT here makes gtest
  // skip the test body, so no test goes on without it; other platforms need no setup.
  void SetUp() override {
#ifdef _WIN32
    WSADATA wsa{};
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
#endif
  }

  // A listening TCP socket on 127.0.0.1 with a port the system picks.
  RawSocket listen_loopback(int& port) {
    const RawSocket s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves sin_port at 0, which asks bind for a free port, so a test cannot
    // collide with a port already in use.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    AddrLen len = sizeof addr;
    EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(s, 4), 0);
    // The chosen port is known only after bind. getsockname overwrites addr with it, and ntohs
    // brings it into host order, the form connect_to expects. The caller owns the returned socket
    // and ends it with close_raw.
    EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    return s;
  }

  // A blocking client connected to 127.0.0.1:port; `local_port` is its own port.
  RawSocket connect_to(int port, int& local_port) {
    const RawSocket s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The system completes this connect against the listener's backlog, before anyone accepts.
    // That lets one thread play both client and server.
    EXPECT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    AddrLen len = sizeof addr;
    // connect gave the client a port of its own; reading it back lets a test compare it with the
    // peer_port that accept_connection reports.
    EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    local_port = ntohs(addr.sin_port);
    return s;
  }
};

// Waits until an event for `key` arrives (or `ms` pass); the last event seen for it.
std::optional<Poller::Event> event_for(Poller& poller, std::uint64_t key, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::vector<Poller::Event> events;
  while (std::chrono::steady_clock::now() < until) {
    // Waiting in slices of 50 ms brings the loop back to the deadline check, so a quiet poller
    // overruns `ms` by about one slice at most.
    poller.wait(50, events);
    for (const auto& e : events) {
      // The first match ends the search. Events for other keys in the batch are discarded with the
      // local vector, so a test that watches several keys cannot ask for them afterwards.
      if (e.key == key) return e;
    }
  }
  return std::nullopt;
}

// One connection is followed through accept, request, half-close, reply and end of stream. The
// listener is watched under key 1 and the connection under key 2, which is how event_for tells
// them apart.
TEST_F(Sockets, ARequestAndItsReplyTravelThroughTheWatchedNonBlockingConnection) {
  int port = 0;
  const RawSocket listener = listen_loopback(port);
  // This has to come before the first accept_connection: with an empty backlog a blocking listener
  // would hang the test instead of giving Kind::none.
  ASSERT_TRUE(set_nonblocking(static_cast<SocketHandle>(listener)));
  Poller poller;
  ASSERT_TRUE(poller.watch(static_cast<SocketHandle>(listener), 1, true, false));
  EXPECT_EQ(accept_connection(static_cast<SocketHandle>(listener)).kind, Accepted::Kind::none);

  int client_port = 0;
  const RawSocket client = connect_to(port, client_port);
  ASSERT_TRUE(event_for(poller, 1, 3000).has_value()) << "the listener is readable with a connection waiting";
  const Accepted a = accept_connection(static_cast<SocketHandle>(listener));
  ASSERT_EQ(a.kind, Accepted::Kind::connection);
  EXPECT_EQ(a.peer_ip, "127.0.0.1");
  EXPECT_EQ(a.peer_port, client_port);
  EXPECT_EQ(accept_connection(static_cast<SocketHandle>(listener)).kind, Accepted::Kind::none);

  char buf[16] = {};
  // Nothing has been sent yet, so a blocking socket would hang here. On Linux an accepted socket
  // does not inherit the listener's non-blocking mode, so the check on the listener does not cover
  // this one.
  EXPECT_EQ(receive_some(a.socket, buf, sizeof buf), IO_WOULD_BLOCK) << "the connection does not block";
  ASSERT_TRUE(poller.watch(a.socket, 2, true, false));
  ASSERT_EQ(::send(client, "ping", 4, 0), 4);
  const auto readable = event_for(poller, 2, 3000);
  ASSERT_TRUE(readable.has_value());
  EXPECT_TRUE(readable->readable);
  EXPECT_FALSE(readable->broken);
  EXPECT_EQ(receive_some(a.socket, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");

  // The client ends its side while the reply is still due: as long as only writing is watched,
  // that is no breakage, and the reply still goes out.
  ASSERT_EQ(::shutdown(client, SEND_END), 0);
  // The last two arguments select reading and writing. Interest moves from reading to writing
  // under the same key, so the client's end of stream is not what wakes the poller next.
  ASSERT_TRUE(poller.change(a.socket, 2, false, true));
  const auto writable = event_for(poller, 2, 3000);
  ASSERT_TRUE(writable.has_value());
  EXPECT_TRUE(writable->writable);
  EXPECT_FALSE(writable->broken) << "a half-closed peer still reads the reply";
  EXPECT_EQ(send_some(a.socket, "pong", 4), 4);
  // Without this the client's second recv, which is blocking, would wait for more data instead of
  // returning 0.
  shutdown_sending(a.socket);
  char got[16] = {};
  EXPECT_EQ(::recv(client, got, sizeof got, 0), 4);
  EXPECT_EQ(std::string(got, 4), "pong");
  EXPECT_EQ(::recv(client, got, sizeof got, 0), 0) << "the end of the reply reaches the client";

  // With reading watched again, the client's earlier half-close now raises an event, and
  // receive_some must tell it apart from a connection that merely has no data yet.
  ASSERT_TRUE(poller.change(a.socket, 2, true, false));
  ASSERT_TRUE(event_for(poller, 2, 3000).has_value());
  EXPECT_EQ(receive_some(a.socket, buf, sizeof buf), IO_END);

  // The poller lets go while the handle is still valid; once closed, its number can be given to
  // another socket.
  poller.forget(a.socket);
  close_socket(a.socket);
  close_raw(client);
  close_raw(listener);
}

TEST_F(Sockets, AWakeUpEndsAWaitOnceAndLeavesNoEventBehind) {
  Poller poller;
  std::vector<Poller::Event> events;
  const auto start = std::chrono::steady_clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    poller.wake();
  });
  // The timeout is 10 s and the bound below is 5 s, so returning in time can only be due to the
  // wake-up sent after about 100 ms.
  poller.wait(10000, events);
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(events.empty());

  // Wake-ups before a wait end that wait at once; several of them count as one.
  poller.wake();
  poller.wake();
  poller.wake();
  const auto before = std::chrono::steady_clock::now();
  poller.wait(10000, events);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  const auto again = std::chrono::steady_clock::now();
  // If the three wake-ups had been queued one by one, this wait would return at once. Asking for
  // 300 ms and accepting 200 leaves room for a coarse timer.
  poller.wait(300, events);
  EXPECT_GE(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(200))
      << "the wake-ups were used up by the first wait";
  EXPECT_TRUE(events.empty());
}

TEST_F(Sockets, ThePlaceholderListenerListensButTakesNoConnection) {
#ifdef _WIN32
  // The placeholder is a local socket, which Windows has since version 10 (1803); wine has none.
  const SOCKET probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Only an unsupported address family skips the test; any other socket error goes on to the
  // assertions below.
  if (probe == INVALID_SOCKET && ::WSAGetLastError() == WSAEAFNOSUPPORT)
    GTEST_SKIP() << "this system has no local (AF_UNIX) sockets: the service keeps the library's threads";
  ::closesocket(probe);
#endif
  const SocketHandle idle = open_unreachable_listener();
  ASSERT_NE(idle, NO_SOCKET);
  ASSERT_TRUE(set_nonblocking(idle));
  Poller poller;
  ASSERT_TRUE(poller.watch(idle, 7, true, false));
  // No client tries to connect, so an event for key 7 would mean that the idle listener itself
  // wakes the poller. In a serving loop that would be a stream of useless wake-ups.
  EXPECT_FALSE(event_for(poller, 7, 300).has_value());
  EXPECT_EQ(accept_connection(idle).kind, Accepted::Kind::none);
  poller.forget(idle);
  close_socket(idle);
}

TEST_F(Sockets, NamesResolveToEveryAddressOnceOrSayWhyNot) {
  // Numeric addresses need no name server, so the results below do not depend on the machine's
  // network.
  const Resolution v4 = resolve_tcp("127.0.0.1", 443);
  EXPECT_EQ(v4.error, "");
  ASSERT_EQ(v4.addresses.size(), 1U);
  EXPECT_EQ(v4.addresses[0].family, 4);
  EXPECT_EQ(v4.addresses[0].text, "127.0.0.1");
  EXPECT_EQ(v4.addresses[0].bytes[0], 127);
  EXPECT_EQ(v4.addresses[0].bytes[3], 1);

  const Resolution v6 = resolve_tcp("::1", 443);
  EXPECT_EQ(v6.error, "");
  ASSERT_EQ(v6.addresses.size(), 1U);
  EXPECT_EQ(v6.addresses[0].family, 6);
  EXPECT_EQ(v6.addresses[0].text, "::1");
  EXPECT_EQ(v6.addresses[0].bytes[15], 1);

  // The top-level domain .invalid is reserved so that it does not resolve, and the spaces rule out
  // an ordinary host name as well.
  const Resolution none = resolve_tcp("no such host.invalid", 443);
  EXPECT_NE(none.error, "");
  EXPECT_TRUE(none.addresses.empty());
}

TEST(TrustStore, TheSystemsRootsAreHandedOverAsCertificatesWhereTheTlsLibraryNeedsThem) {
  const std::vector<std::string> roots = system_root_certificates();
#ifdef _WIN32
  ASSERT_FALSE(roots.empty()) << "the system's root store gave no certificate";
  for (const std::string& der : roots) {
    // A DER certificate is one SEQUENCE whose long-form length covers the rest of the bytes.
    ASSERT_GE(der.size(), 4U);
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
    EXPECT_EQ(static_cast<unsigned char>(der[1]), 0x82);
    // The byte 0x82 says that two length bytes follow, high byte first. With 0x03 0x4A the length
    // is 3 * 256 + 74 = 842, and the 4 header bytes make a file of 846. The casts keep bytes above
    // 0x7F from turning negative where char is signed.
    const std::size_t length = (static_cast<unsigned char>(der[2]) << 8) | static_cast<unsigned char>(der[3]);
    EXPECT_EQ(length + 4, der.size());
  }
#else
  EXPECT_TRUE(roots.empty()) << "OpenSSL reads the distribution's folder itself";
#endif
}

}  // namespace
}  // namespace vireon::platform
