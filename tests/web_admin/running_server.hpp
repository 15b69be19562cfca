// The web administration served on 127.0.0.1 by serve_web_admin on its own
// thread, stopped and joined at the end; and a raw HTTP connection to it that
// sends bytes exactly as given and reads replies one by one.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "support/raw_http.hpp"
#include "web_admin/server.hpp"

namespace lumivista::web_admin::test {

using namespace std::chrono_literals;

class RunningServer {
 public:
  explicit RunningServer(std::string host = "127.0.0.1", HttpLimits limits = {})
      : RunningServer(options_for(std::move(host), limits)) {}
  // Any other options; the handle is the server's own. `processes` is the
  // watched-program list; empty, as the display program has it, by default.
  explicit RunningServer(ServeOptions options,
                         WatchedProcesses processes = std::make_shared<WatchedProcessList>()) {
    options.handle = handle_;
    thread_ = std::thread([options, processes] { serve_web_admin(make_shared_flag(false), processes, 0, options); });
    listening_ = handle_->wait_until_listening(10s);
  }
  explicit RunningServer(HttpLimits limits) : RunningServer("127.0.0.1", limits) {}
  explicit RunningServer(WatchedProcesses processes)
      : RunningServer(options_for("127.0.0.1", {}), std::move(processes)) {}
  ~RunningServer() {
    handle_->stop();
    thread_.join();
  }
  bool listening() const { return listening_; }
  int port() const { return handle_->port(); }
  ServerHandle& handle() const { return *handle_; }

 private:
  static ServeOptions options_for(std::string host, HttpLimits limits) {
    ServeOptions o;
    o.host = std::move(host);
    o.limits = limits;
    return o;
  }

  std::shared_ptr<ServerHandle> handle_ = std::make_shared<ServerHandle>();
  std::thread thread_;
  bool listening_ = false;
};

class RawConnection {
 public:
  // `from`: the client's own loopback address.
  explicit RawConnection(int port, const char* from = "127.0.0.1") : fd_(lumivista::test::connect_loopback(port, from)) {}
  ~RawConnection() {
    if (fd_ >= 0) lumivista::test::close_abruptly(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next reply (Content-Length or chunked framing); none when the
  // connection closed or nothing came within the time.
  std::optional<lumivista::test::RawResponse> read_reply(std::chrono::milliseconds timeout = 5s) {
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeout)) return std::nullopt;
    }
    lumivista::test::RawResponse r;
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    r.status = std::stoi(head.substr(9, 3));
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t end = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(colon + 2);
      pos = end;
    }
    if (r.status == 100) return r;
    if (r.header("transfer-encoding") == "chunked") {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!fill(timeout)) return std::nullopt;
        }
        size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        while (buf_.size() < eol + 2 + size + 2) {
          if (!fill(timeout)) return std::nullopt;
        }
        r.body += buf_.substr(eol + 2, size);
        buf_.erase(0, eol + 2 + size + 2);
        if (size == 0) return r;
      }
    }
    size_t length = r.header("content-length").empty() ? 0 : std::stoul(r.header("content-length"));
    if (expect_head_only_) length = 0;
    while (buf_.size() < length) {
      if (!fill(timeout)) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // Whether the server closed the connection within the time.
  bool closed_within(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (!fill(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()))) {
        return eof_;
      }
    }
    return false;
  }
  // Replies to HEAD carry a length but no body.
  void expect_head_only(bool on) { expect_head_only_ = on; }
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  bool expect_head_only_ = false;
};

}  // namespace lumivista::web_admin::test
