// A fake push-print server on 127.0.0.1: the device registration, claim-next,
// job claims and job status reports under a base path, the administration
// service's heartbeat and command acknowledgements under the origin, and any
// other route a test adds (the images of its jobs, for instance). Every request is kept
// exactly as it arrived, raw target included, so a test sees a doubled slash
// or an encoded id as sent. Answers are scripted per route.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "fakes/fake_peer.hpp"

namespace lumivista::test {

class FakePushPrintServer {
 public:
  // `base_path` is the path part of the server_url that jobs carry ("/api").
  explicit FakePushPrintServer(std::string base_path = "/api");

  // The address a job names as its server_url: base_url() + base path.
  std::string server_url() const { return peer_.origin() + base_path_; }
  std::string base_url() const { return peer_.origin(); }
  // The raw path of a route under the base path: path("/queue/claim-next").
  std::string path(std::string_view route) const { return base_path_ + std::string(route); }

  // The answer to every request that no script covers; 200 with {"ok":true}
  // until changed.
  void reply_with(Reply reply);

  // Scripted answers for one method and raw path (query not compared): each
  // request takes the next answer, and the last one answers every request
  // after it. A later script for the same route replaces the earlier one.
  void script(const std::string& method, const std::string& raw_path, std::vector<Reply> replies);
  // An answer computed per request (it may block, to hold a request open).
  void on(const std::string& method, const std::string& raw_path, FakeHttpServer::Handler handler);
  // GET `raw_path` answers 302 to raw_path + "/1", that to "/2", and so on:
  // `count` redirects in a row, the last hop answering 200 with `body`.
  void redirect_chain(const std::string& raw_path, int count, std::string body);

  // Answers of the push-print routes.
  static Reply no_job();
  // {"success":true,"hasJob":true,"jobId":id,"imageUrl":url,"imageHash":hash}
  // with `extra` members (JSON text without braces) appended.
  static Reply job(std::string_view job_id, std::string_view image_url, std::string_view image_hash = "",
                   std::string_view extra = "");
  static Reply claim(bool success, std::optional<std::string> message = std::nullopt);

  // The administration service's routes, for a [push_print] server_url of
  // base_url(): POST /api/device/<id>/heartbeat and /command/ack.
  static std::string heartbeat_path(std::string_view device_id);
  // PUT /api/device/<id>/location: the store code a kiosk reports.
  static std::string location_path(std::string_view device_id);
  static std::string ack_path(std::string_view device_id);
  // A heartbeat reply: {"success":true[,"settings_version":v],"instructions":<json>}.
  static Reply heartbeat(std::string_view instructions_json = "[]",
                         std::optional<uint64_t> settings_version = std::nullopt);
  // One instruction of a heartbeat reply, as JSON text.
  static std::string instruction(std::string_view command_id, std::string_view type,
                                 std::string_view payload_json = "null");

  // Every request received, raw, in order.
  std::vector<RecordedRequest> requests() const { return peer_.requests(); }
  // The requests with this method and raw path.
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view raw_path) const;
  std::size_t count(std::string_view method, std::string_view raw_path) const {
    return requests(method, raw_path).size();
  }
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    return peer_.wait_for_requests(n, timeout);
  }
  void clear_requests() { peer_.clear_requests(); }

 private:
  // Routes are raw paths here, so the peer has no base path of its own.
  FakePeer peer_{""};
  std::string base_path_;
};

}  // namespace lumivista::test
