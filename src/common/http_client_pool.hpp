// Internal to the HTTP client (http_client.cpp and the http_client_* files
// beside it); callers include http_client.hpp.
//
// libcurl's global set-up, done once, and the pool of easy handles a client
// and its copies share, so that their later requests reuse open connections.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace lumivista::http {

// Easy handles that finished a request, each with the connections it keeps
// open, so that the client's next request to the same server reuses one.
class HandlePool {
 public:
  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool();

  CURL* take();
  // Clears every setting of the request; the open connections stay.
  void give(CURL* h);

 private:
  static constexpr size_t kKept = 8;
  std::mutex mutex_;
  std::vector<CURL*> free_;
};

namespace detail {

// libcurl's global set-up is not thread-safe: done once, before any handle.
CURLcode global_init();

// Gives a request's handle back to the pool it came from.
struct PooledHandle {
  std::shared_ptr<HandlePool> pool;
  void operator()(CURL* c) const { pool->give(c); }
};

}  // namespace detail
}  // namespace lumivista::http
