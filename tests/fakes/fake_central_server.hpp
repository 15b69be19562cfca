// A fake of the central server: GET /api/public/stores without a query (the
// public store list), by location or location_id (a store's albums and
// recent items), or by album_id (a full album, or with include_deleted=1 its
// changes since a time); the store setup and the kiosk session report
// through on(); and media files under any other path. Every answer is chosen
// by the test; every request is recorded raw.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace lumivista::test {

class FakeCentralServer {
 public:
  FakeCentralServer();
  // The server's threads use the members below: it stops before they go.
  ~FakeCentralServer() { http_.stop(); }

  std::string base_url() const { return http_.base_url(); }
  std::string url(std::string_view path) const { return http_.url(path); }

  // The reply to ?location=<location>, and to ?location_id=<id>.
  void location_reply(std::string location, Reply reply);
  void location_id_reply(std::string location_id, Reply reply);
  // Holds every ?location= answer this long, counting how many were held at
  // once (two syncs that overlap show as 2).
  void hold_location_replies(std::chrono::milliseconds hold) { location_hold_ms_ = hold.count(); }
  int most_location_replies_at_once() const { return location_most_; }
  // The reply to GET /api/public/stores without a query.
  void stores_list_reply(Reply reply);
  // Any other route: POST and GET /api/device/setup, POST /api/kiosk/session.
  void on(std::string method, std::string path, Reply reply) { http_.on(std::move(method), std::move(path), std::move(reply)); }
  void on(std::string method, std::string path, FakeHttpServer::Handler handler) {
    http_.on(std::move(method), std::move(path), std::move(handler));
  }
  // The requests for one method and raw path.
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  // The reply to ?album_id=<id> without include_deleted: the full album.
  void album_reply(std::string album_id, Reply reply);
  // The reply to ?album_id=<id>&include_deleted=1[&since=...]: its changes.
  void changes_reply(std::string album_id, Reply reply);
  // A media file at `path` (for example "/media/1.jpg").
  void media(std::string path, Reply reply);
  // A small distinct body for a media file, so stored files can be told apart.
  static std::string media_body(std::string_view path) { return "bytes of " + std::string(path); }
  void media(std::string path) { media(path, Reply::text(200, media_body(path))); }

  std::vector<RecordedRequest> requests() const { return http_.requests(); }
  // Raw query texts of the stores requests, in order.
  std::vector<std::string> stores_queries() const;
  // Paths of the media requests, in order.
  std::vector<std::string> media_requests() const;
  void clear_requests() { http_.clear_requests(); }

  // Percent-decoded value of `key` in a raw query, none when absent.
  static std::optional<std::string> query_value(std::string_view query, std::string_view key);

 private:
  Reply stores(const RecordedRequest& request);
  Reply media_file(const RecordedRequest& request);

  FakeHttpServer http_;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> locations_, location_ids_, albums_, changes_, media_;
  std::optional<Reply> stores_list_;
  std::atomic<int64_t> location_hold_ms_{0};
  std::atomic<int> location_now_{0}, location_most_{0};
};

}  // namespace lumivista::test
