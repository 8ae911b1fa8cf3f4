#pragma once
// Every use of the HTTP library's protected members, in one place: the listening socket (the
// service deepens its listen queue, the connection loop swaps it for its own) and the processing
// of one request read from a stream (the connection loop reads requests itself and hands each to
// the library whole). Neither is part of the library's public interface, and either may change in
// any release: the build stops on a version these uses were not checked against.
#include <httplib.h>

#include <atomic>
#include <functional>
#include <string_view>

namespace vireon::server::internals {

// The library's version these members were read from. On a new version: check that `svr_sock_`
// and `process_request(Stream&, bool, bool&, const std::function<void(Request&)>&)` still exist
// and mean the same, then move this line.
inline constexpr std::string_view CHECKED_HTTPLIB_VERSION = "0.11.4";
static_assert(std::string_view(CPPHTTPLIB_VERSION) == CHECKED_HTTPLIB_VERSION,
              "the HTTP library's protected members used here were checked against another version");

namespace detail {
// A member pointer taken in a derived class reaches the protected members without touching the
// object's type.
struct ServerAccess : httplib::Server {
  static constexpr auto listen_socket = &ServerAccess::svr_sock_;
  static constexpr auto process = &ServerAccess::process_request;
};
}  // namespace detail

// The server's listening socket: INVALID_SOCKET before the bind and after the stop.
inline std::atomic<socket_t>& listen_socket(httplib::Server& srv) {
  return srv.*detail::ServerAccess::listen_socket;
}

// Reads one request from `stream`, routes it and writes the reply to it. `setup_request` is called
// once the request line and the headers are read, before any route runs (may be empty).
// `connection_closed` is set when the reply closes the connection; false when the request was
// refused or the reply could not be written.
inline bool process_request(httplib::Server& srv, httplib::Stream& stream, bool close_connection,
                            bool& connection_closed,
                            const std::function<void(httplib::Request&)>& setup_request) {
  return (srv.*detail::ServerAccess::process)(stream, close_connection, connection_closed, setup_request);
}

}  // namespace vireon::server::internals
