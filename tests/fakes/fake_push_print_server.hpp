// A fake push-print server for the printer service's tests: it takes job
// status reports (POST <base>/print/job/{job_id}/status) on 127.0.0.1 and
// keeps each one exactly as it arrived. Its answers are chosen by the test.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace lumivista::test {

class FakePushPrintServer {
 public:
  // `base_path` is the path part of the server_url that jobs carry ("/api").
  explicit FakePushPrintServer(std::string base_path = "/api");

  // The address a job names as its server_url: base_url() + base path.
  std::string server_url() const { return http_.base_url() + base_path_; }
  std::string base_url() const { return http_.base_url(); }

  // The answer to every report; 200 with {"ok":true} until changed.
  void reply_with(Reply reply);

  // Every request received, raw, in order (reports and anything else).
  std::vector<RecordedRequest> requests() const { return http_.requests(); }
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    return http_.wait_for_requests(n, timeout);
  }
  void clear_requests() { http_.clear_requests(); }

 private:
  FakeHttpServer http_;
  std::string base_path_;
  mutable std::mutex mutex_;
  Reply reply_ = Reply::json(200, R"({"ok":true})");
};

}  // namespace lumivista::test
