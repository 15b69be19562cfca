#include "fakes/fake_http_server.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace lumivista::test {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Headers the server library adds to a request on its own.
bool is_library_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::typed(int status, std::string body, std::string content_type) {
  Reply r = text(status, std::move(body));
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::json(int status, std::string body) {
  Reply r = text(status, std::move(body));
  r.content_type = "application/json";
  return r;
}

Reply Reply::file(const std::filesystem::path& path, std::string content_type) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return text(404, "");
  std::ostringstream ss;
  ss << in.rdbuf();
  Reply r = text(200, ss.str());
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r = text(status, "");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

FakeHttpServer::FakeHttpServer(int port) : server_(std::make_unique<httplib::Server>()) {
  // The library's default sets SO_REUSEPORT, which would let a second
  // listener share the port; a test port must be ours alone.
  server_->set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // An answer's head and body go out as separate writes; without this a
    // kept-alive connection holds the body back for the peer's delayed ACK.
    // Accepted connections take the setting from the listener.
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    listen_fd_ = sock;
  });
  server_->set_keep_alive_timeout(1);

  auto answer = [this](const httplib::Request& req, RecordedRequest rec, httplib::Response& res) {
    rec.method = req.method;
    rec.target = req.target;
    rec.remote_port = req.remote_port;
    size_t q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
      if (!is_library_header(name)) rec.headers.emplace_back(name, value);
    }
    {
      std::lock_guard lock(mutex_);
      log_.push_back(rec);
    }
    changed_.notify_all();

    Reply reply = dispatch(rec);
    if (reply.delay.count() > 0) sleep_unless_stopping(reply.delay);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // These answers end at their head; bytes after it would be read as the
    // next answer on a kept-alive connection.
    if (reply.status == 204 || reply.status == 304) return;
    auto body = std::make_shared<std::string>(std::move(reply.body));
    auto cut = reply.cut_after;
    if (!cut && !reply.stall_after && !reply.chunked) {
      res.set_content(*body, reply.content_type);
      return;
    }
    // Pieces of at most 4 KiB, ending early at the cut and pausing at the stall.
    auto stall_after = reply.stall_after;
    auto stall = reply.stall;
    auto piece = [this, body, cut, stall_after, stall](size_t offset, httplib::DataSink& sink) {
      size_t end = cut ? std::min(*cut, body->size()) : body->size();
      if (offset >= end) return false;
      if (stall_after && offset == *stall_after) sleep_unless_stopping(stall);
      size_t limit = stall_after && offset < *stall_after ? *stall_after : end;
      size_t n = std::min<size_t>(4096, limit - offset);
      return sink.write(body->data() + offset, n);
    };
    if (reply.chunked) {
      res.set_chunked_content_provider(reply.content_type, [body, cut, piece](size_t offset, httplib::DataSink& sink) {
        if (!cut && offset >= body->size()) {
          sink.done();
          return true;
        }
        return piece(offset, sink);  // false at the cut: the last chunk never comes
      });
    } else {
      res.set_content_provider(body->size(), reply.content_type,
                               [piece](size_t offset, size_t, httplib::DataSink& sink) { return piece(offset, sink); });
    }
  };
  // Every method reaches one handler; routes are matched below on the raw
  // target, not on the library's decoded path.
  const std::string any = "[\\s\\S]*";
  auto plain = [answer](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.body = req.body;
    answer(req, std::move(rec), res);
  };
  // With a content reader the body arrives raw, or, for a multipart form,
  // part by part in the order sent (the library never keeps that raw body).
  auto reading = [answer](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    RecordedRequest rec;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& part) {
            rec.parts.push_back({part.name, part.filename, part.content_type, ""});
            return true;
          },
          [&](const char* data, size_t n) {
            rec.parts.back().content.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        rec.body.append(data, n);
        return true;
      });
    }
    answer(req, std::move(rec), res);
  };
  server_->Get(any, plain);
  server_->Post(any, reading);
  server_->Put(any, reading);
  server_->Patch(any, reading);
  server_->Delete(any, plain);
  server_->Options(any, plain);

  port_ = port > 0 ? (server_->bind_to_port("127.0.0.1", port) ? port : -1) : server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake HTTP server: cannot bind 127.0.0.1");
  // The library listens with a backlog of 5, so a burst of connections from
  // many test threads would see dropped SYNs and a 1 s retry; listening again
  // only raises the backlog.
  if (listen_fd_ >= 0) ::listen(listen_fd_, 128);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string FakeHttpServer::url(std::string_view path_and_query) const {
  return base_url() + std::string(path_and_query);
}

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void FakeHttpServer::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::on_any(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

Reply FakeHttpServer::dispatch(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // The latest registration wins, so a test can replace an answer.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == request.method && it->path == request.path) {
        handler = it->handler;
        break;
      }
    }
    if (!handler) handler = fallback_;
  }
  if (!handler) return Reply::text(404, "no route");
  return handler(request);
}

void FakeHttpServer::sleep_unless_stopping(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, delay, [this] { return stopping_; });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

std::optional<RecordedRequest> FakeHttpServer::last_request() const {
  std::lock_guard lock(mutex_);
  if (log_.empty()) return std::nullopt;
  return log_.back();
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

}  // namespace lumivista::test
