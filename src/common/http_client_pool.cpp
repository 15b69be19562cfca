// libcurl's global set-up and the pool of finished easy handles.
#include "common/http_client_pool.hpp"

namespace lumivista::http {

namespace detail {

CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // Later callers get the stored result, so a failed set-up is reported again and not retried.
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

}  // namespace detail

HandlePool::~HandlePool() {
  for (CURL* h : free_) curl_easy_cleanup(h);
}

CURL* HandlePool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      CURL* h = free_.back();
      free_.pop_back();
      return h;
    }
  }
  // Made outside the lock; may be null, which prepare checks.
  return curl_easy_init();
}

void HandlePool::give(CURL* h) {
  curl_easy_reset(h);
  {
    std::lock_guard lock(mutex_);
    // With eight handles already kept, a ninth is destroyed, which closes its connections.
    if (free_.size() < kKept) {
      free_.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(h);
}

}  // namespace lumivista::http
