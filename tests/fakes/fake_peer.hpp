// A fake remote service under a base path (the style service's
// "/api/v1/ipp", the caricature service's "/api/caricature"): answers
// scripted per route, a default answer for the rest, and every request kept
// exactly as it arrived (method, raw target, headers, body).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace lumivista::test {

class FakePeer {
 public:
  explicit FakePeer(std::string base_path);
  // The server's threads use the scripts, the fallback and the mutex below,
  // so it stops before they go.
  virtual ~FakePeer() { http_.stop(); }

  // The service's base address as a setting holds it: origin + base path.
  std::string base_url() const { return http_.base_url() + base_path_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const { return http_.base_url(); }
  // The raw path of a route: base path + route.
  std::string path(std::string_view route) const { return base_path_ + std::string(route); }

  // Answers for one method and route: each request takes the next answer and
  // the last one answers every request after it. Replaces an earlier script.
  void script(const std::string& method, const std::string& route, std::vector<Reply> replies);
  void on(const std::string& method, const std::string& route, Reply reply) { script(method, route, {std::move(reply)}); }
  // An answer computed per request (it may block, to hold a request open).
  void on(const std::string& method, const std::string& route, FakeHttpServer::Handler handler);
  // The answer to everything no script covers; 404 until set.
  void reply_with(Reply reply);

  std::vector<RecordedRequest> requests() const { return http_.requests(); }
  // The requests for one method and route.
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view route) const;
  std::size_t count(std::string_view method, std::string_view route) const { return requests(method, route).size(); }
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    return http_.wait_for_requests(n, timeout);
  }
  void clear_requests() { http_.clear_requests(); }

 private:
  struct Script {
    std::vector<Reply> replies;
    std::size_t next = 0;
  };

  FakeHttpServer http_;
  std::string base_path_;
  mutable std::mutex mutex_;
  Reply fallback_ = Reply::text(404, "no route");
  std::map<std::pair<std::string, std::string>, Script> scripts_;
};

}  // namespace lumivista::test
