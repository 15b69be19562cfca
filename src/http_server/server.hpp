// An HTTP/1.1 server: a pool of threads that share
// one epoll set. A connection waits in the set, holding no thread, while its
// request head arrives and while it is idle between requests; the thread
// that gets its bytes serves the request once the whole head is there,
// reads the body only as the handler asks for it (capped while it is read,
// chunked bodies included), and writes the reply. So slow or idle clients
// never hold the threads others need.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "http_server/reply.hpp"
#include "http_server/request.hpp"

namespace lumivista::http_server {

struct HttpLimits {
  // The whole request head must arrive within this time of its first byte
  // (of the connection's start for a new connection).
  std::chrono::milliseconds head_deadline{10'000};
  // An idle keep-alive connection is closed after this time.
  std::chrono::milliseconds keep_alive_idle{5'000};
  // A body read or a reply write that makes no progress for this long fails.
  std::chrono::milliseconds io_timeout{10'000};
  // No body is read past this many bytes, whatever the route.
  uint64_t body_cap = 10'485'760 + 65'536;
  // Threads serving requests. A reply streamed without a known length (the
  // event stream) runs on a thread of its own instead, for as long as it lasts.
  size_t workers = 32;
  size_t max_connections = 512;
  unsigned max_requests_per_connection = 1000;
  // Where a handler's exception is logged.
  std::string log_target = "lumivista::http_server";
};

class HttpServer {
 public:
  using Handler = std::function<Reply(Request&)>;

  HttpServer(HttpLimits limits, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on an IPv4 address, without SO_REUSEPORT so a busy
  // port is really busy; port 0 takes a free one. Gives the bound port, or
  // the system's text for the failure.
  Result<uint16_t> bind(const std::string& host, uint16_t port);
  // Serves on the calling thread until stop(); returns once every worker
  // has finished its request.
  void serve();
  // From any thread, also before serve().
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumivista::http_server
