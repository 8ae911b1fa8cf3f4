#pragma once
// The service's connection handling. One thread watches every connection and reads each request
// whole, within caps and deadlines, before a handler sees any of it; a small pool of handler
// threads then runs the HTTP library's request processing (guard, routes, compression, reply
// framing) on the complete request held in memory, and the watching thread sends the reply. A slow
// or stalled client therefore holds a little memory and no thread, and requests on one connection
// (pipelined ones too) are answered in order.
//
// It takes the place of the library's task queue: the library's accept loop creates it when
// listen_after_bind starts and shuts it down when stop() ends that loop. On creation it takes the
// bound listening socket over and leaves the library a placeholder listener that no one can
// reach, so the library never reads a connection itself.
#include <httplib.h>

#include <cstddef>

namespace vireon::server {

struct ConnectionLimits {
  double head_seconds = 10;           // from accept, or from the end of the previous reply, to the blank line
  double idle_seconds = 2;            // a kept connection waiting for the first byte of its next request
  double body_seconds = 30;           // from the end of the head to the end of the body
  double send_seconds = 30;           // to send one reply
  double linger_seconds = 2;          // reading what a client still sends after a closing reply
  std::size_t max_connections = 256;  // past it a connection is evicted (see evict order below);
                                      // lower under a low descriptor limit (connection_cap)
  std::size_t handler_threads = 32;
  std::size_t requests_per_connection = 1000;
};

// The most connections the loop keeps open under a descriptor limit of `descriptor_limit` (0: not
// known): half the descriptors stay for the scans, the log and the rest of the program, and never
// more than `max`. At least one.
std::size_t connection_cap(std::size_t descriptor_limit, std::size_t max);

// A task queue for `srv.new_task_queue`: `srv` must outlive it (the library's accept loop owns it).
httplib::TaskQueue* make_connection_loop(httplib::Server& srv, const ConnectionLimits& limits);

}  // namespace vireon::server
