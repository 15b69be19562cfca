// A fake HTTP peer for tests: a server on 127.0.0.1 with a port of its own,
// on its own thread for the life of the object. Tests register answers by
// method and raw path (or a catch-all) and read back every request exactly as
// it arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace lumivista::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedPart {
  std::string name;
  std::string filename;      // empty when the part has none
  std::string content_type;  // empty when the part has none
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // raw request target: path and query as sent
  std::string path;    // raw path, the target up to '?'
  std::string query;   // raw query after '?', empty when none
  HeaderList headers;
  std::string body;    // as sent; empty for a multipart form, see `parts`
  std::vector<RecordedPart> parts;  // a multipart form's parts, in order
  int remote_port = 0;  // the client's end of the connection it came on

  std::optional<std::string> header(std::string_view name) const;
};

// A canned answer.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  HeaderList headers;
  // Wait before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Announce the whole body's length but send only this many bytes, then
  // close the connection.
  std::optional<std::size_t> cut_after;
  // Send this many bytes of the body, then pause for `stall` (cut short when
  // the server stops) before the rest: a peer that goes quiet mid-body.
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall{0};
  // Send the body in chunks, without a length.
  bool chunked = false;

  static Reply text(int status, std::string body);
  static Reply json(int status, std::string body);
  static Reply typed(int status, std::string body, std::string content_type);
  // The bytes of a file (an empty 404 when it cannot be read).
  static Reply file(const std::filesystem::path& path, std::string content_type = "application/octet-stream");
  static Reply redirect(int status, std::string location);
};

class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // On a port of its own, or on `port` (a peer that was down comes up).
  explicit FakeHttpServer(int port = 0);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // base_url() followed by the given path and query.
  std::string url(std::string_view path_and_query) const;

  // Answers requests with this method and raw path (query not compared).
  void on(std::string method, std::string path, Handler handler);
  void on(std::string method, std::string path, Reply reply);
  // Answers every request that no route above matched. Without one: 404.
  void on_any(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::optional<RecordedRequest> last_request() const;
  // Waits until at least n requests were recorded; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  void clear_requests();

  // Stops answering and waits for the server's threads. The destructor does
  // it too; an owner whose handlers use its own members calls it first.
  void stop();

 private:
  struct Route {
    std::string method, path;
    Handler handler;
  };
  Reply dispatch(const RecordedRequest& request);
  void sleep_unless_stopping(std::chrono::milliseconds delay);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  int listen_fd_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Route> routes_;
  Handler fallback_;
  std::vector<RecordedRequest> log_;
  bool stopping_ = false;
};

}  // namespace lumivista::test
