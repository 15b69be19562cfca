// An HTTP/1.1 server that no number of slow or idle clients can hold up.
//
// A few event loops (one per core), each with its own readiness set and its
// own connections, read request heads and bodies, write replies and send
// files and event streams without ever waiting for a client. The site
// decides from a request's head alone what the request is (its Plan): an
// answer at once, or a handler with the cap on the body it takes and
// whether it runs on the loop (it never waits) or on the pool of threads
// for handlers that can wait. The body is read in the loop, under a memory
// budget shared by every connection, before the handler runs.
//
// Connections and the descriptors they hold (a socket each, and the file of
// a reply being sent), the memory of bodies and of unfinished heads, event
// streams and the threads of handlers that wait on a peer are each capped
// per peer address and for all (ledger.hpp and the budgets beside it);
// every request has a deadline for its head and one for its head and body
// together, and a reply that hardly moves is closed. A loop sleeps until its
// next deadline, and without a time-out when it has nothing open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "http_server/reply.hpp"
#include "http_server/request.hpp"

namespace lumivista::http_server {

struct HttpLimits {
  // The request head must arrive within this time of its first byte (of
  // the connection's start for a new connection).
  std::chrono::milliseconds head_deadline{10'000};
  // Head and body must arrive within this time of the first byte.
  std::chrono::milliseconds request_deadline{60'000};
  // An idle keep-alive connection is closed after this time.
  std::chrono::milliseconds keep_alive_idle{5'000};
  // A reply (but an event stream) that moves fewer than `progress_bytes` in
  // a `progress_window` is closed.
  std::chrono::milliseconds progress_window{10'000};
  uint64_t progress_bytes = 1024;
  // Request bodies held by all connections together; a connection whose
  // body would go past it waits, unread, until memory is free again. One
  // address holds at most 3/8 of it, and 1/16 is kept for bodies of up to
  // 64 KiB (BodyBudget::for_total).
  uint64_t body_memory = 32u << 20;
  // Bytes of request heads not yet complete, of all connections together.
  uint64_t head_memory = 16u << 20;
  // Event loops; 0 takes one per processor core.
  size_t loops = 0;
  // Threads of the pool for handlers that can wait.
  size_t pool_threads = 32;
  // Of those, the handlers that wait on a peer (Plan::waits_on_peer) take
  // at most this many per address and in all, so the others always find a
  // thread; a request past them is answered 503 from its head.
  size_t peer_waits_per_address = 4;
  size_t peer_waits = 24;
  // Open connections in all; 0 takes as many as the descriptors their
  // sockets and files may hold (below), at most 16,384. Those are the
  // descriptor limit, raised to the hard limit, less a reserve of 256 for
  // the rest of the process (half the limit under 512), and counted until
  // they are closed, shed ones and those being accepted included.
  size_t max_connections = 0;
  // Open connections per peer address, but for the machine's own.
  size_t max_connections_per_address = 64;
  unsigned max_requests_per_connection = 1000;
  // Where a handler's exception is logged.
  std::string log_target = "lumivista::http_server";
};

// What the site makes of a request from its head alone.
struct Plan {
  // The answer, given without reading the body (and without 100 Continue).
  std::optional<Reply> answer;
  // Otherwise the handler, run once the body is read.
  std::function<Reply(Request&)> handler;
  // Body bytes read before the handler runs; 0 reads none (a short body is
  // dropped after the reply, a longer one closes the connection).
  uint64_t body_cap = 0;
  // The answer to a body over the cap, given as soon as the body is known
  // to be over it (an announced length, or a chunk that would take it
  // there). None lets the handler run on the bytes up to the cap, whose
  // next read then fails ("length limit exceeded").
  std::function<Reply()> too_large;
  // The handler never waits (no peer, no child process, no slow hash, no
  // lock held across a wait): it runs on the event loop.
  bool on_loop = false;
  // The handler waits on a peer that may hang (a remote service): it runs
  // on the pool under the caps on such handlers.
  bool waits_on_peer = false;
};

class HttpServer {
 public:
  // Called on an event loop with a request without its body; it may fill
  // in the request (path parameters) for the handler.
  using Planner = std::function<Plan(Request&)>;

  HttpServer(HttpLimits limits, Planner planner);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on an IPv4 address (the system's largest backlog,
  // never a port shared with another server); port 0 takes a free one.
  // Gives the bound port, or the system's text for the failure.
  Result<uint16_t> bind(const std::string& host, uint16_t port);
  // Serves on the calling thread and the loops' own until stop(); returns
  // once every handler has finished.
  void serve();
  // From any thread, also before serve().
  void stop();
  // The cap on open connections in force, and on the descriptors they hold.
  size_t max_connections() const;
  size_t max_descriptors() const;
  // The process's limit on descriptors, as raised at start.
  uint64_t descriptor_limit() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumivista::http_server
