#include "http_server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/http_client.hpp"
#include "common/log.hpp"
#include "http_server/parse.hpp"
#include "http_server/static_folder.hpp"

namespace lumivista::http_server {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kReadChunk = 65'536;
// How long a closing connection is read from and thrown away, so the peer
// sees the reply rather than a reset while it is still sending.
constexpr auto kLingerTime = 2s;
constexpr size_t kLingerBytes = 1 << 20;
// A body left unread up to this size is read and dropped to keep the
// connection; a larger rest closes it.
constexpr uint64_t kDrainBytes = 65'536;

enum class Phase { Head, Idle, Linger };

// Who has a connection: epoll (waiting for bytes), a thread working on it,
// or nobody any more.
enum class Owner { Parked, Busy, Closed };

struct Conn {
  uint64_t id = 0;
  int fd = -1;
  std::string peer;
  std::string in;       // received and not yet used
  size_t searched = 0;  // in[0, searched) holds no head end
  size_t dropped = 0;   // bytes thrown away while closing
  Phase phase = Phase::Head;
  unsigned served = 0;
  int epoll_fd = -1;  // the set it waits in
  std::atomic<Owner> owner{Owner::Busy};
  // Steady-clock nanoseconds; read by the sweeper while the connection is
  // parked.
  std::atomic<int64_t> deadline{0};

  void set_deadline(Clock::duration from_now) {
    deadline = (Clock::now() + from_now).time_since_epoch().count();
  }
  bool late(Clock::time_point now) const { return now.time_since_epoch().count() >= deadline; }

  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};
using ConnPtr = std::shared_ptr<Conn>;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Waits until fd is ready for `events`, at most `timeout`; gives up early
// when the server stops.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout, const std::atomic<bool>& stopping) {
  auto until = Clock::now() + timeout;
  for (;;) {
    if (stopping) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min(left, 100ms).count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view data, std::chrono::milliseconds timeout, const std::atomic<bool>& stopping) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, timeout, stopping)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// The Date header's value, formed once a second on each thread.
const std::string& date_now() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = http_date(now);
  }
  return text;
}

bool has_no_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

// The pool's threads wait on a few epoll sets (one set for all would make
// them queue on its lock), and each connection is in one of them while it
// waits for bytes; the thread that gets its event reads what came without
// blocking, and only once a whole head is there does it serve the request
// (reading its body and writing its reply), then hands the connection back.
// So a slow or idle client holds no thread, and a request needs no hand-over
// between threads.
struct HttpServer::Impl {
  HttpLimits limits;
  Handler handler;
  int listen_fd = -1;
  std::vector<int> epoll_fds;
  std::atomic<size_t> next_set{0};
  int wake_fd = -1;
  std::atomic<bool> stopping{false};

  // Replies streamed without a known length (the event streams) run on
  // threads of their own: an open stream then holds no pool thread, nor the
  // events that thread took from its set along with the stream's.
  std::mutex streams_mutex;
  std::condition_variable streams_ended;
  size_t streams = 0;

  // Every open connection, by the id epoll hands back.
  std::mutex registry_mutex;
  std::unordered_map<uint64_t, ConnPtr> registry;
  uint64_t next_id = 1;
  static constexpr uint64_t kListenId = 0;
  static constexpr uint64_t kWakeId = UINT64_MAX;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : epoll_fds) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake_all() {
    // Never read: the wake descriptor stays readable, so every waiting
    // thread sees it.
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // Hands a connection this thread holds back to epoll for its next bytes.
  // Bytes that came while it was held raised an event that no thread could
  // take: when some are waiting, the connection is taken back at once.
  // Connections stay in the set, edge-triggered, so parking one costs no
  // call on the set's shared lock.
  void release(ConnPtr c) {
    for (;;) {
      c->owner = Owner::Parked;
      char byte;
      ssize_t n = ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      Owner parked = Owner::Parked;
      if (!c->owner.compare_exchange_strong(parked, Owner::Busy)) return;  // another thread has it
      if (!work(c)) return;
    }
  }

  void close_conn(const ConnPtr& c) {
    c->owner = Owner::Closed;
    ::epoll_ctl(c->epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    std::lock_guard l(registry_mutex);
    registry.erase(c->id);
  }

  // The connection of an event, when this thread may take it.
  ConnPtr claim(uint64_t id) {
    ConnPtr c;
    {
      std::lock_guard l(registry_mutex);
      auto it = registry.find(id);
      if (it == registry.end()) return nullptr;
      c = it->second;
    }
    Owner parked = Owner::Parked;
    if (!c->owner.compare_exchange_strong(parked, Owner::Busy)) return nullptr;
    return c;
  }

  void accept_all() {
    for (;;) {
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN, or out of descriptors: try again on the next event
      }
      size_t open;
      {
        std::lock_guard l(registry_mutex);
        open = registry.size();
      }
      if (open >= limits.max_connections && !shed_idle()) {
        ::close(fd);
        continue;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
      c->peer = text;
      c->phase = Phase::Head;
      c->set_deadline(limits.head_deadline);
      {
        std::lock_guard l(registry_mutex);
        c->id = next_id++;
        registry.emplace(c->id, c);
      }
      c->owner = Owner::Parked;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      ev.data.u64 = c->id;
      c->epoll_fd = epoll_fds[next_set++ % epoll_fds.size()];
      ::epoll_ctl(c->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    }
  }

  // Parked connections whose time is up, taken for this thread.
  std::vector<ConnPtr> claim_late(Clock::time_point now, bool idle_only = false) {
    std::vector<ConnPtr> out;
    std::lock_guard l(registry_mutex);
    for (const auto& [id, c] : registry) {
      if (!idle_only && !c->late(now)) continue;
      Owner parked = Owner::Parked;
      if (c->owner.compare_exchange_strong(parked, Owner::Busy)) out.push_back(c);
    }
    return out;
  }

  // Closes the idle keep-alive connection closest to its time-out, to make
  // room for a new one.
  bool shed_idle() {
    ConnPtr oldest;
    for (auto& c : claim_late(Clock::now(), true)) {
      if (c->phase != Phase::Head && (!oldest || c->deadline < oldest->deadline)) {
        if (oldest) release(oldest);
        oldest = c;
      } else {
        release(c);
      }
    }
    if (!oldest) return false;
    close_conn(oldest);
    return true;
  }

  void refuse(const ConnPtr& c, int status) {
    std::string reply = fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                    lumivista::http::status_line(status));
    // Best effort: the socket may not take it now, and nobody waits for it.
    [[maybe_unused]] auto n = ::send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close_conn(c);
  }

  void sweep() {
    auto now = Clock::now();
    for (auto& c : claim_late(now)) {
      // A head that did not arrive in time is answered; an idle or closing
      // connection just goes.
      if (c->phase == Phase::Head && !c->in.empty()) {
        refuse(c, 408);
      } else {
        close_conn(c);
      }
    }
  }

  // Works on a connection this thread holds: reads what came and serves the
  // requests whose heads are complete. True when the connection is to wait
  // for more bytes, false when it was closed.
  bool work(const ConnPtr& c) {
    char buf[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return close_conn(c), false;
      if (c->phase == Phase::Linger) {
        // Thrown away, up to a budget, so a fast sender cannot keep this
        // thread busy.
        c->dropped += static_cast<size_t>(n);
        if (c->dropped > kLingerBytes) return close_conn(c), false;
        continue;
      }
      if (c->phase == Phase::Idle) {
        c->phase = Phase::Head;
        c->set_deadline(limits.head_deadline);
      }
      c->in.append(buf, static_cast<size_t>(n));
      if (find_head_end(c->in, c->searched)) {
        c->searched = 0;
        if (!serve_connection(c)) return false;
        continue;  // read on: the next request may be there
      }
      c->searched = c->in.size();
      if (c->in.size() > kMaxHeadBytes) return refuse(c, 431), false;
    }
  }

  // One thread's life: events of its set; the first set's threads also
  // accept, and one thread sweeps late connections.
  //
  // A thread takes one event at a time: serving a request may block on its
  // body or on a slow reader, and events taken along with it (edge-triggered,
  // never handed out again) would wait behind it, the listener's among them.
  void loop(int epoll_fd, bool sweeper) {
    epoll_event events[1];
    auto next_sweep = Clock::now() + 100ms;
    while (!stopping) {
      int n = ::epoll_wait(epoll_fd, events, 1, 100);
      for (int i = 0; i < n && !stopping; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == kListenId) {
          accept_all();
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLONESHOT;
          ev.data.u64 = kListenId;
          ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
        } else if (id != kWakeId) {
          if (auto c = claim(id); c && work(c)) release(std::move(c));
        }
      }
      if (sweeper) {
        if (auto now = Clock::now(); now >= next_sweep) {
          sweep();
          next_sweep = now + 100ms;
        }
      }
    }
  }

  void run() {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kListenId;
    ::epoll_ctl(epoll_fds[0], EPOLL_CTL_ADD, listen_fd, &ev);
    for (int fd : epoll_fds) {
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeId;
      ::epoll_ctl(fd, EPOLL_CTL_ADD, wake_fd, &ev);
    }

    std::vector<std::thread> threads;
    for (size_t i = 1; i < limits.workers; ++i) {
      int set = epoll_fds[i % epoll_fds.size()];
      threads.emplace_back([this, set] { loop(set, false); });
    }
    loop(epoll_fds[0], true);
    for (auto& t : threads) t.join();
    {
      // Their sinks refuse to write once the server stops.
      std::unique_lock l(streams_mutex);
      streams_ended.wait(l, [&] { return streams == 0; });
    }

    ::close(listen_fd);
    listen_fd = -1;
    std::vector<ConnPtr> left;
    {
      std::lock_guard l(registry_mutex);
      for (const auto& [id, c] : registry) left.push_back(c);
    }
    for (const auto& c : left) close_conn(c);
  }

  class Body;
  class Sink;

  bool serve_connection(const ConnPtr& c);
  bool write_reply(Conn& c, const RequestHead& head, Reply& reply, bool keep_alive);

  // Writes a stream on a thread of its own, which then owns the connection:
  // it serves the connection's next requests, or lets it go, when the
  // stream ends.
  void hand_off(ConnPtr c, RequestHead head, Reply reply, bool keep_alive) {
    {
      std::lock_guard l(streams_mutex);
      ++streams;
    }
    std::thread([this, c = std::move(c), head = std::move(head), reply = std::move(reply), keep_alive]() mutable {
      bool kept = write_reply(*c, head, reply, keep_alive);
      reply = Reply{};  // what the producer held goes with the stream
      if (kept ? serve_connection(c) : linger(c)) release(c);
      c.reset();
      std::lock_guard l(streams_mutex);
      --streams;
      streams_ended.notify_all();
    }).detach();
  }

  // Ends a connection after its last reply: no more sending, and what the
  // peer still sends is read and dropped for a short while.
  bool linger(const ConnPtr& c) {
    ::shutdown(c->fd, SHUT_WR);
    c->phase = Phase::Linger;
    c->in.clear();
    c->set_deadline(kLingerTime);
    return true;
  }
};

// The body of one request, read from the connection as the handler asks.
class HttpServer::Impl::Body : public BodySource {
 public:
  Body(Impl& server, Conn& conn, const RequestHead& head)
      : server_(server), conn_(conn), framing_(head.framing), left_(head.content_length),
        expect_continue_(head.expect_continue) {}

  std::optional<uint64_t> announced_length() const override {
    if (framing_ == Framing::Chunked) return std::nullopt;
    return framing_ == Framing::Length ? left_ + taken_ : 0;
  }

  Result<size_t> read(char* out, size_t n) override {
    if (failed_) return fail(*failed_);
    if (finished() || n == 0) return size_t{0};
    if (framing_ == Framing::Length && left_ + taken_ > server_.limits.body_cap) {
      return refuse("length limit exceeded");
    }
    if (expect_continue_) {
      expect_continue_ = false;
      if (!send_all(conn_.fd, "HTTP/1.1 100 Continue\r\n\r\n", server_.limits.io_timeout, server_.stopping)) {
        return refuse("connection closed before message completed");
      }
    }
    if (framing_ == Framing::Length) {
      if (conn_.in.empty()) {
        if (auto got = receive(); !got) return fail(got.error());
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>({left_, n, conn_.in.size()}));
      std::copy_n(conn_.in.data(), take, out);
      conn_.in.erase(0, take);
      left_ -= take;
      taken_ += take;
      return take;
    }
    // Chunked: decode until there is data or the body ends.
    while (decoded_.size() - decoded_pos_ == 0 && !decoder_.done()) {
      decoded_.clear();
      decoded_pos_ = 0;
      if (conn_.in.empty()) {
        if (auto got = receive(); !got) return fail(got.error());
      }
      size_t used = decoder_.feed(conn_.in, decoded_);
      conn_.in.erase(0, used);
      if (decoder_.failed()) return refuse("invalid chunked body");
      taken_ += decoded_.size();
      if (taken_ > server_.limits.body_cap) return refuse("length limit exceeded");
    }
    size_t take = std::min(n, decoded_.size() - decoded_pos_);
    std::copy_n(decoded_.data() + decoded_pos_, take, out);
    decoded_pos_ += take;
    return take;
  }

  bool finished() const {
    switch (framing_) {
      case Framing::None:
        return true;
      case Framing::Length:
        return left_ == 0;
      case Framing::Chunked:
        return decoder_.done() && decoded_pos_ == decoded_.size();
    }
    return true;
  }

  // Reads and drops a small unread rest so the connection can be kept.
  bool drain() {
    if (failed_) return false;
    if (finished()) return true;
    // A client waiting for 100 Continue never got it: it may not send the
    // body at all, so the connection cannot be reused.
    if (expect_continue_) return false;
    if (framing_ != Framing::Length || left_ > kDrainBytes) return false;
    char buf[4096];
    while (!finished()) {
      auto got = read(buf, sizeof buf);
      if (!got || *got == 0) return false;
    }
    return true;
  }

 private:
  Status receive() {
    char buf[kReadChunk];
    for (;;) {
      ssize_t n = ::recv(conn_.fd, buf, sizeof buf, 0);
      if (n > 0) {
        conn_.in.append(buf, static_cast<size_t>(n));
        return ok();
      }
      if (n == 0) return refuse("connection closed before message completed");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return refuse(errno_text(errno));
      if (!wait_for(conn_.fd, POLLIN, server_.limits.io_timeout, server_.stopping)) return refuse("timed out");
    }
  }

  std::unexpected<Error> refuse(std::string why) {
    failed_ = why;
    return fail(std::move(why));
  }

  Impl& server_;
  Conn& conn_;
  Framing framing_;
  uint64_t left_;
  uint64_t taken_ = 0;
  bool expect_continue_;
  ChunkedDecoder decoder_;
  std::string decoded_;
  size_t decoded_pos_ = 0;
  std::optional<std::string> failed_;
};

// Where a streamed reply goes: straight to the socket, in chunks when the
// length is not known.
class HttpServer::Impl::Sink : public ReplySink {
 public:
  // `head` goes out with the first piece of the body.
  Sink(Impl& server, Conn& conn, bool chunked, std::string head)
      : server_(server), conn_(conn), chunked_(chunked), pending_(std::move(head)) {}

  bool write(std::string_view bytes) override {
    if (failed_ || server_.stopping) return false;
    if (bytes.empty()) return true;
    written_ += bytes.size();
    if (chunked_) {
      pending_ += fmt::format("{:x}\r\n", bytes.size());
      pending_ += bytes;
      pending_ += "\r\n";
    } else {
      pending_ += bytes;
    }
    return flush();
  }
  bool finish() {
    if (chunked_) pending_ += "0\r\n\r\n";
    return flush();
  }
  uint64_t written() const { return written_; }

 private:
  bool flush() {
    if (failed_) return false;
    failed_ = !send_all(conn_.fd, pending_, server_.limits.io_timeout, server_.stopping);
    pending_.clear();
    return !failed_;
  }

  Impl& server_;
  Conn& conn_;
  bool chunked_;
  bool failed_ = false;
  uint64_t written_ = 0;
  std::string pending_;
};

bool HttpServer::Impl::write_reply(Conn& c, const RequestHead& head, Reply& reply, bool keep_alive) {
  const bool head_only = head.method == "HEAD" || has_no_body(reply.status);
  const bool chunked = reply.stream && !reply.stream->length;
  // A stream of unknown length needs chunks (HTTP/1.1) or the connection's end.
  if (chunked && head.minor_version == 0) keep_alive = false;

  std::string out = fmt::format("HTTP/1.1 {}\r\n", lumivista::http::status_line(reply.status));
  for (const auto& [name, value] : reply.headers.items()) {
    // Framing is this layer's business.
    if (same_header_name(name, "Content-Length") || same_header_name(name, "Transfer-Encoding") ||
        same_header_name(name, "Connection")) {
      continue;
    }
    out += fmt::format("{}: {}\r\n", name, value);
  }
  out += fmt::format("Date: {}\r\n", date_now());
  if (!has_no_body(reply.status)) {
    if (!reply.stream) {
      out += fmt::format("Content-Length: {}\r\n", reply.body.size());
    } else if (reply.stream->length) {
      out += fmt::format("Content-Length: {}\r\n", *reply.stream->length);
    } else if (head.minor_version >= 1) {
      out += "Transfer-Encoding: chunked\r\n";
    }
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (head.minor_version == 0) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";

  if (head_only) return send_all(c.fd, out, limits.io_timeout, stopping) && keep_alive;
  if (!reply.stream) {
    out += reply.body;
    return send_all(c.fd, out, limits.io_timeout, stopping) && keep_alive;
  }
  Sink sink(*this, c, chunked && head.minor_version >= 1, std::move(out));
  bool produced = reply.stream->produce(sink);
  if (!sink.finish()) return false;
  // A file that came out shorter than announced leaves the peer waiting.
  if (reply.stream->length && sink.written() != *reply.stream->length) return false;
  return produced && keep_alive;
}

// Serves the requests whose heads are in the buffer. True when the
// connection waits for more bytes (the next request, or the end of a
// closing one); false when it was closed or handed to a stream's thread.
bool HttpServer::Impl::serve_connection(const ConnPtr& c) {
  for (;;) {
    auto end = find_head_end(c->in);
    if (!end) {
      // Wait for the next request; part of its head may have come already.
      c->phase = c->in.empty() ? Phase::Idle : Phase::Head;
      c->set_deadline(c->in.empty() ? limits.keep_alive_idle : limits.head_deadline);
      c->searched = c->in.size();
      return true;
    }
    auto parsed = parse_head(std::string_view(c->in).substr(0, *end));
    c->in.erase(0, *end);
    if (auto* bad = std::get_if<HeadError>(&parsed)) {
      std::string reply = fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                      lumivista::http::status_line(bad->status));
      send_all(c->fd, reply, limits.io_timeout, stopping);
      return linger(c);
    }
    auto& head = std::get<RequestHead>(parsed);

    Request req;
    req.method = head.method;
    req.target = head.target;
    req.headers = head.headers;
    req.remote_addr = c->peer;
    auto body = std::make_shared<Body>(*this, *c, head);
    req.body_source = body;

    Reply reply;
    try {
      reply = handler(req);
    } catch (const std::exception& e) {
      log::error(limits.log_target, "요청 처리 중 예외: {}", e.what());
      reply = Reply::empty(500);
    }
    req.body_source.reset();

    bool keep = head.keep_alive && !stopping && ++c->served < limits.max_requests_per_connection && body->drain();
    if (reply.stream && !reply.stream->length && head.method != "HEAD" && !has_no_body(reply.status)) {
      hand_off(c, std::move(head), std::move(reply), keep);
      return false;  // not this thread's any more
    }
    bool kept = write_reply(*c, head, reply, keep);
    if (!kept) return linger(c);
  }
}

HttpServer::HttpServer(HttpLimits limits, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->handler = std::move(handler);
  // A set per eight threads.
  impl_->limits.workers = std::max<size_t>(impl_->limits.workers, 1);
  for (size_t i = 0; i < (impl_->limits.workers + 7) / 8; ++i) {
    impl_->epoll_fds.push_back(::epoll_create1(EPOLL_CLOEXEC));
  }
  impl_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

HttpServer::~HttpServer() = default;

Result<uint16_t> HttpServer::bind(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return fail(fmt::format("invalid address {}", host));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  // SO_REUSEADDR only: a port held by another server stays refused.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(Error::from_errno(err));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listen_fd = fd;
  return ntohs(addr.sin_port);
}

void HttpServer::serve() { impl_->run(); }

void HttpServer::stop() {
  impl_->stopping = true;
  impl_->wake_all();
}

}  // namespace lumivista::http_server
