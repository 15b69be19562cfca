#include "http_server/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/http_client.hpp"
#include "common/log.hpp"
#include "http_server/admission.hpp"
#include "http_server/body_budget.hpp"
#include "http_server/head_budget.hpp"
#include "http_server/parse.hpp"
#include "http_server/places.hpp"
#include "http_server/static_folder.hpp"
#include "platform/memory.hpp"
#include "platform/net.hpp"

namespace lumivista::http_server {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::Io;

constexpr size_t kReadChunk = 65'536;
// A head is read this much at a time, so no more than this much of what
// follows it (a body that may wait for memory, bytes a stream never reads)
// is in memory before it is known to be wanted.
constexpr size_t kHeadReadBytes = 4096;
// A closing connection is read from and its bytes dropped for a while, so
// the peer sees the reply rather than a reset while it is still sending.
constexpr auto kLingerTime = 2s;
constexpr size_t kLingerBytes = 1 << 20;
// An unread body up to this size is dropped after the reply to keep the
// connection; a longer one ends it.
constexpr uint64_t kDrainBytes = 65'536;
// Connections one loop accepts before it turns to its other work.
constexpr size_t kAcceptBatch = 64;
constexpr size_t kFileSendBytes = 1 << 20;
// Descriptors the connections never take, of the process's limit: the
// listener, each loop's readiness set and waker, a reply's file between its
// opening and its count, what a handler on the pool opens while it runs (a
// few at most, for each of its threads) and the rest of the program. So a
// connection is always accepted, to be admitted or refused by the rules.
// Half the limit under 512.
constexpr size_t kDescriptorReserve = 256;
// What the reserve must hold besides the listener and each loop's two: the
// standard streams (the log writes to one) and the descriptors never taken,
// so an open of the moment does not fail.
constexpr size_t kStandardStreams = 3;
constexpr size_t kSpareDescriptors = 64;
constexpr size_t kMostConnections = 16'384;
constexpr uint64_t kListenToken = 1, kWakeToken = 2, kFirstConnection = 16;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kOverCap = "length limit exceeded";
constexpr std::string_view kBadChunks = "invalid chunked body";
// Freed connection memory goes back to the system once this much came
// together, or at least this little when a loop has nothing open any more.
constexpr uint64_t kGiveBackBytes = 8u << 20;
constexpr uint64_t kGiveBackWhenIdleBytes = 1u << 20;
constexpr Clock::time_point kNever = Clock::time_point::max();
// While bodies wait for room, how often a loop looks whether a counted body
// fell behind, so that one may be given up for them.
constexpr auto kLookForBehind = 500ms;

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

// The handler waits on a peer, on the pool, under the caps on such handlers.
bool waits_on_peer(const Plan& plan) { return plan.waits_on_peer && !plan.on_loop; }

// Memory that connections free goes back to the system now and then: the
// allocator keeps freed blocks for reuse otherwise, so a flood of
// connections would leave the process at its peak size for good.
class FreedMemory {
 public:
  // Frees the buffer now (assigning an empty string would keep it) and
  // counts what it took.
  void release(std::string& buffer) {
    const size_t held = buffer.capacity() > kInPlaceBytes ? buffer.capacity() : 0;
    std::string().swap(buffer);
    freed(held);
  }
  void freed(uint64_t bytes) {
    if (bytes > 0 && pending_.fetch_add(bytes, std::memory_order_relaxed) + bytes >= kGiveBackBytes) give_back();
  }
  // What was freed since the last time goes back, unless it is little.
  void settle() {
    if (pending_.load(std::memory_order_relaxed) >= kGiveBackWhenIdleBytes) give_back();
  }

 private:
  void give_back() {
    if (pending_.exchange(0, std::memory_order_relaxed) > 0) platform::give_back_free_memory();
  }
  // What a string holds without a buffer of its own.
  static inline const size_t kInPlaceBytes = std::string().capacity();
  std::atomic<uint64_t> pending_{0};
};

// A body read whole (or up to its cap) before the handler runs, handed out
// from memory; its share of the budget goes back with it.
class HeldBody final : public BodySource {
 public:
  HeldBody(std::string bytes, std::optional<uint64_t> announced, std::optional<std::string> failure,
           std::shared_ptr<BodyBudget> budget, std::shared_ptr<BodyShare> share, std::shared_ptr<FreedMemory> freed)
      : bytes_(std::move(bytes)), announced_(announced), failure_(std::move(failure)), budget_(std::move(budget)),
        share_(std::move(share)), freed_(std::move(freed)) {}
  ~HeldBody() override {
    freed_->release(bytes_);
    if (share_) budget_->give_back(*share_);
  }

  Result<size_t> read(char* out, size_t n) override {
    if (pos_ < bytes_.size()) {
      size_t take = std::min(n, bytes_.size() - pos_);
      std::copy_n(bytes_.data() + pos_, take, out);
      pos_ += take;
      return take;
    }
    if (failure_) return fail(*failure_);
    return size_t{0};
  }
  std::optional<uint64_t> announced_length() const override { return announced_; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  std::optional<uint64_t> announced_;
  std::optional<std::string> failure_;
  std::shared_ptr<BodyBudget> budget_;
  std::shared_ptr<BodyShare> share_;
  std::shared_ptr<FreedMemory> freed_;
};

// The threads for handlers that can wait. A thread that has just finished
// a task looks for the next one for a moment before it sleeps (a few at a
// time), so a steady stream of short handlers is not one wake-up each.
class Pool {
 public:
  void start(size_t threads) {
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) threads_.emplace_back([this] { work(); });
  }
  void submit(std::function<void()> task) {
    bool wake;
    {
      std::lock_guard l(mutex_);
      tasks_.push_back(std::move(task));
      queued_.store(tasks_.size(), std::memory_order_relaxed);
      wake = tasks_.size() > spinning_;
    }
    if (wake) ready_.notify_one();
  }
  // Waits for the tasks that run; those not started are dropped.
  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard l(mutex_);
      stopping_ = true;
      dropped.swap(tasks_);
      queued_.store(0, std::memory_order_relaxed);
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  static constexpr size_t kSpinners = 2;
  static constexpr auto kSpin = std::chrono::microseconds(50);

  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock l(mutex_);
        if (tasks_.empty() && !stopping_ && spinning_ < kSpinners) {
          ++spinning_;
          l.unlock();
          const auto until = Clock::now() + kSpin;
          while (queued_.load(std::memory_order_relaxed) == 0 && Clock::now() < until) {
          }
          l.lock();
          --spinning_;
        }
        ready_.wait(l, [&] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
        queued_.store(tasks_.size(), std::memory_order_relaxed);
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<size_t> queued_{0};
  size_t spinning_ = 0;  // under the lock
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

enum class Phase {
  Head,       // waiting for (the rest of) a request head
  Body,       // reading the body before the handler runs
  Handling,   // the handler runs on the pool
  Writing,    // the reply goes out
  Streaming,  // a reply that stays open
  Discard,    // dropping an unread body after the reply
  Linger,     // closing: reading and dropping for a while
};

// A piece of a stream on its way out, sent from the shared text in place:
// its chunk size line, the text, the chunk's line end.
struct InFlight {
  PushSource::Text text;
  std::string size_line;  // short enough to stay inside the string
  size_t sent = 0;

  void start(PushSource::Text piece, bool chunked) {
    text = std::move(piece);
    size_line = chunked ? fmt::format("{:x}\r\n", text->size()) : std::string();
    sent = 0;
  }
  size_t size() const { return size_line.size() + text->size() + (size_line.empty() ? 0 : 2); }
  // What is left of it, in order.
  std::array<std::string_view, 3> rest() const {
    std::array<std::string_view, 3> parts = {size_line, *text, size_line.empty() ? "" : "\r\n"};
    size_t skip = sent;
    for (auto& part : parts) {
      const size_t n = std::min(skip, part.size());
      part.remove_prefix(n);
      skip -= n;
    }
    return parts;
  }
};

struct Conn {
  uint64_t id = 0;
  platform::Descriptor socket;
  SeatPtr seat;
  std::string peer;
  Phase phase = Phase::Head;
  bool closed = false;

  std::string in;       // received and not yet used
  size_t searched = 0;  // in[0, searched) holds no head end
  // The connection's start, the first byte of the request in progress, or
  // the end of the last reply while no byte of the next one came.
  Clock::time_point started;
  bool waiting = true;  // no byte of the next request yet
  unsigned served = 0;
  // The head's bytes under the budget of unfinished heads, as last counted.
  std::unique_ptr<HeadShare> head_share;
  uint64_t head_counted = 0;

  // The request in progress.
  RequestHead head;
  std::unique_ptr<Request> request;
  Plan plan;
  Places::PlacePtr peer_wait;  // its thread's place, for a handler that waits on a peer
  uint64_t body_left = 0;      // announced bytes not yet read
  std::unique_ptr<ChunkedDecoder> chunks;
  std::string held;
  std::shared_ptr<BodyShare> body_share;  // `held` under the body budget
  bool body_counted = false;              // a known length's share is taken
  bool starved = false;
  bool peer_closed = false;  // the client's side ended (or the connection broke)
  bool continue_sent = false;
  bool body_unread = false;  // some of the body was never read

  // The reply going out.
  bool close_after = false;
  uint64_t discard_left = 0;
  std::string out;  // the head
  size_t out_sent = 0;
  std::string body;
  size_t body_sent = 0;
  std::optional<FileBody> file;
  uint64_t file_sent = 0;
  bool blocked = false;  // the socket took no more: wait until it is writable
  // What the socket took of everything sent on the connection.
  uint64_t written = 0;
  // The reply's progress window: when it began, and what the reader had
  // taken by then (what the socket took less what still waits in the
  // system's send queue), known once the socket first took no more in it.
  Clock::time_point window_start;
  std::optional<uint64_t> window_taken;

  // A reply that stays open.
  std::optional<PushBody> push;
  bool push_chunked = false;
  uint64_t push_generation = 0;
  std::optional<InFlight> piece;  // the piece being sent
  PushSource::Text pending;       // the newest piece, next to go
  Clock::time_point last_piece;

  size_t dropped = 0;  // while lingering
  Clock::time_point linger_until;

  // The memory it holds, roughly, for giving it back.
  uint64_t memory() const {
    uint64_t m = in.capacity() + held.capacity() + out.capacity() + body.capacity();
    if (pending && pending.use_count() == 1) m += pending->capacity();
    if (piece && piece->text.use_count() == 1) m += piece->text->capacity();
    return m;
  }
};

}  // namespace

struct HttpServer::Impl {
  struct Loop;

  HttpLimits limits;
  Planner planner;
  platform::Descriptor listener;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> next_connection{kFirstConnection};
  std::unique_ptr<Admission> admission;
  std::shared_ptr<BodyBudget> bodies;
  std::unique_ptr<HeadBudget> heads;
  std::unique_ptr<Places> peer_waits;
  std::shared_ptr<FreedMemory> freed = std::make_shared<FreedMemory>();
  size_t max_connections = 0;
  size_t max_descriptors = 0;
  uint64_t descriptor_limit = 0;
  Pool pool;
  std::vector<std::unique_ptr<Loop>> loops;
  // The least time between two looks at the connections' times.
  std::chrono::milliseconds tick{100};

  Reply call(const std::function<Reply(Request&)>& handler, Request& request) const {
    try {
      return handler(request);
    } catch (const std::exception& e) {
      log::error(limits.log_target, "요청 처리 중 예외: {}", e.what());
    } catch (...) {
      log::error(limits.log_target, "요청 처리 중 예외: unknown");
    }
    return Reply::empty(500);
  }
};

// One event loop: its own readiness set and connections; it accepts from
// the shared listener when it is the one woken.
struct HttpServer::Impl::Loop {
  Loop(Impl& server, size_t index) : server(server), index(index), scratch(kReadChunk) {}

  struct Message {
    uint64_t connection = 0;
    std::optional<Reply> reply;  // a handler's answer; none: shed the connection
    SeatPtr seat;
    bool body_given_up = false;  // shed for the body budget: told before the end
  };
  struct Listening {
    std::shared_ptr<PushSource> source;
    uint64_t id;
  };

  Impl& server;
  const size_t index;
  platform::ReadinessSet set;
  platform::Waker waker;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  std::vector<char> scratch;
  std::vector<uint64_t> dead;
  std::vector<uint64_t> ready;  // to look at again (pipelined bytes, a new phase)
  std::vector<uint64_t> starved;
  // When the bodies that wait for room look for a body behind next.
  Clock::time_point look_behind_at = kNever;
  std::unordered_set<uint64_t> streams;
  std::map<PushSource*, Listening> sources;
  bool accepting = true;
  Clock::time_point accept_again;
  Clock::time_point now = Clock::now();
  // When the connections' times are looked at next: never while there is
  // nothing to look at.
  Clock::time_point next_sweep = kNever;

  std::mutex inbox_mutex;
  std::vector<Message> inbox;
  std::atomic<bool> streams_changed{false};
  std::atomic<bool> room_freed{false};
  std::atomic<bool> descriptors_freed{false};

  void post(Message m) {
    bool wake;
    {
      std::lock_guard l(inbox_mutex);
      // One wake-up for all that come before the loop looks.
      wake = inbox.empty();
      inbox.push_back(std::move(m));
    }
    if (wake) waker.wake();
  }
  void raise(std::atomic<bool>& flag) {
    if (!flag.exchange(true)) waker.wake();
  }
  // A connection of whatever loop chosen to make room: its loop closes it.
  void shed(const SeatPtr& seat, bool body_given_up = false) {
    if (seat) server.loops[seat->loop]->post({seat->connection, std::nullopt, seat, body_given_up});
  }
  // Connections whose bodies the body budget gave up.
  void give_up_bodies(const std::vector<SeatPtr>& seats) {
    for (const auto& seat : seats) shed(seat, true);
  }

  Conn* find(uint64_t id) {
    auto it = conns.find(id);
    return it == conns.end() || it->second->closed ? nullptr : it->second.get();
  }

  // Something is due at `t`: the connections are looked at by then.
  void due(Clock::time_point t) { next_sweep = std::min(next_sweep, t); }

  // ---- the loop

  void run() {
    // Files go out by sendfile, which cannot be told not to raise SIGPIPE.
    platform::QuietBrokenPipes quiet;
    if (auto added = set.add_listener(server.listener, kListenToken); !added) {
      log::error(server.limits.log_target, "연결 대기 등록 실패: {}", added.error().to_string());
    }
    if (auto added = set.add_waker(waker.fd(), kWakeToken); !added) {
      log::error(server.limits.log_target, "이벤트 루프 깨우기 등록 실패: {}", added.error().to_string());
    }
    std::vector<platform::ReadinessSet::Event> events(256);
    while (!server.stopping) {
      now = Clock::now();
      std::chrono::milliseconds wait = platform::ReadinessSet::kForever;
      if (!ready.empty()) {
        wait = 0ms;
      } else if (next_sweep != kNever) {
        wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(next_sweep - now), 0ms);
      }
      size_t n = set.wait(events, wait);
      now = Clock::now();
      for (size_t i = 0; i < n && !server.stopping; ++i) dispatch(events[i]);
      take_messages();
      if (streams_changed.exchange(false)) refresh_streams();
      if (room_freed.exchange(false)) retry_starved();
      if (descriptors_freed.exchange(false)) accept_again_now();
      look_again();
      reap();
      if (now >= next_sweep) {
        sweep();
        reap();
      }
    }
    for (auto& [id, c] : conns) close(*c);
    reap();
    for (auto& [source, l] : sources) l.source->unlisten(l.id);
    sources.clear();
  }

  void dispatch(const platform::ReadinessSet::Event& ev) {
    if (ev.token == kListenToken) return accept_some();
    if (ev.token == kWakeToken) return waker.clear();
    Conn* c = find(ev.token);
    if (!c) return;
    if (ev.hung_up) c->peer_closed = true;
    // A stream's peer that went frees its place at once.
    if (ev.hung_up && c->phase == Phase::Streaming) return close(*c);
    if (ev.writable) {
      c->blocked = false;
      if (c->phase == Phase::Writing) write_reply(*c);
      if (c->phase == Phase::Streaming) write_stream(*c);
    }
    if (!c->closed && (ev.readable || ev.hung_up)) on_readable(*c);
  }

  void take_messages() {
    std::vector<Message> got;
    {
      std::lock_guard l(inbox_mutex);
      got.swap(inbox);
    }
    for (auto& m : got) {
      Conn* c = find(m.connection);
      if (!c) continue;
      if (m.reply) {
        if (c->phase == Phase::Handling) respond(*c, std::move(*m.reply));
      } else if (c->seat == m.seat) {
        if (m.body_given_up) {
          give_up_body(*c);
        } else {
          end_shed(*c);
        }
      }
    }
  }

  void look_again() {
    std::vector<uint64_t> ids;
    ids.swap(ready);
    for (uint64_t id : ids) {
      if (Conn* c = find(id)) on_readable(*c);
    }
  }

  void reap() {
    if (dead.empty()) return;
    for (uint64_t id : dead) {
      streams.erase(id);
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      server.freed->freed(it->second->memory());
      conns.erase(it);
    }
    dead.clear();
    // With nothing open the loop may sleep for long: what its connections
    // took goes back now.
    if (conns.empty()) server.freed->settle();
  }

  // A connection shed for a newcomer. A reply given up drops what its
  // reader has not taken, as one that makes no progress does.
  void end_shed(Conn& c) {
    if (c.phase == Phase::Writing) platform::reset_on_close(c.socket);
    close(c);
  }

  // The listener stays ready, so a loop that may not accept now leaves it
  // alone: until descriptors are freed, or for a moment.
  void stop_accepting() {
    set.remove(server.listener.get());
    accepting = false;
    accept_again = now + server.tick;
    due(accept_again);
  }
  void accept_again_now() {
    if (!accepting) accepting = set.add_listener(server.listener, kListenToken).has_value();
  }

  void accept_some() {
    if (!accepting) return;
    for (size_t i = 0; i < kAcceptBatch; ++i) {
      // Its descriptor counts before it exists, so accepting never passes
      // the total, whatever the other loops accept meanwhile.
      if (!server.admission->open()) return stop_accepting();
      auto got = platform::accept_connection(server.listener);
      if (!got || !*got) {
        server.admission->opened_nothing();
        // Out of descriptors taken outside the budget, most likely.
        if (!got) stop_accepting();
        return;
      }
      const uint64_t id = server.next_connection++;
      auto decision = server.admission->admit((*got)->address, index, id);
      if (!decision.seat) {
        // Refused: the socket closes.
        (*got)->socket.reset();
        server.admission->opened_nothing();
        continue;
      }
      if (decision.shed && decision.shed->loop == index) {
        // One of this loop's own: its descriptor is free at once.
        if (Conn* gone = find(decision.shed->connection); gone && gone->seat == decision.shed) end_shed(*gone);
      } else {
        shed(decision.shed);
      }
      auto c = std::make_unique<Conn>();
      c->id = id;
      c->socket = std::move((*got)->socket);
      c->seat = std::move(decision.seat);
      c->head_share = std::make_unique<HeadShare>(c->seat);
      c->peer = platform::ipv4_text((*got)->address);
      c->started = now;
      if (!set.add_connection(c->socket, id)) {
        c->socket.reset();
        server.admission->leave(*c->seat);
        continue;
      }
      due(now + server.limits.head_deadline);
      conns.emplace(id, std::move(c));
    }
  }

  // ---- the caps' view

  // The request is complete: the connection is not to be shed any more.
  // False (and closed) when it was shed before.
  bool claim(Conn& c) {
    if (c.seat->claim()) return true;
    close(c);
    return false;
  }

  // The head's bytes under the budget of unfinished heads; false (and
  // closed) when this connection is shed for them.
  bool count_head(Conn& c, uint64_t bytes) {
    if (bytes == c.head_counted) return true;
    c.head_counted = bytes;
    if (bytes == 0) {
      server.heads->release(*c.head_share);
      return true;
    }
    bool mine = false;
    for (const auto& seat : server.heads->hold(*c.head_share, bytes)) {
      if (seat == c.seat) {
        mine = true;
      } else {
        shed(seat);
      }
    }
    if (mine) close(c);
    return !mine;
  }

  // ---- closing

  void close(Conn& c) {
    if (c.closed) return;
    c.closed = true;
    if (c.head_counted > 0) {
      server.heads->release(*c.head_share);
      c.head_counted = 0;
    }
    let_go_of_request(c);
    // Its descriptors count until they are gone.
    c.file.reset();
    c.socket.reset();
    server.admission->leave(*c.seat);
    dead.push_back(c.id);
  }

  // A short answer, sent as far as the socket takes it now, then the end.
  void refuse(Conn& c, int status, bool linger_after) {
    std::string reply = fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                    lumivista::http::status_line(status));
    std::string_view piece = reply;
    platform::send(c.socket, {&piece, 1});
    if (linger_after) {
      linger(c);
    } else {
      close(c);
    }
  }

  // A body given up to make room for others is told so before the end.
  void give_up_body(Conn& c) {
    if (c.phase != Phase::Body) return close(c);
    let_go_of_request(c);
    refuse(c, 503, true);
  }

  void linger(Conn& c) {
    platform::shutdown_write(c.socket);
    c.phase = Phase::Linger;
    c.seat->release();
    count_head(c, 0);
    server.freed->release(c.in);
    c.dropped = 0;
    c.linger_until = now + kLingerTime;
    due(c.linger_until);
    ready.push_back(c.id);
  }

  // ---- reading

  void on_readable(Conn& c) {
    switch (c.phase) {
      case Phase::Head:
        return read_head(c);
      case Phase::Body:
        if (!c.starved) return pump_body(c);
        // A client that went while its body waits for memory sends no more:
        // unless the rest of it is here, it is dropped now.
        if (abandoned(c)) close(c);
        return;
      case Phase::Discard:
        return discard(c);
      case Phase::Linger:
        return drop_input(c);
      case Phase::Handling:
      case Phase::Writing:
      case Phase::Streaming:
        return;  // what comes waits in the socket
    }
  }

  void read_head(Conn& c) {
    for (;;) {
      if (auto end = find_head_end(c.in, c.searched)) {
        c.searched = 0;
        count_head(c, 0);
        // The cap is on the head itself, however its bytes came.
        if (*end > kMaxHeadBytes) return refuse(c, 431, false);
        return start_request(c, *end);
      }
      c.searched = c.in.size();
      if (c.in.size() > kMaxHeadBytes) return refuse(c, 431, false);
      if (!count_head(c, c.in.empty() ? 0 : c.in.capacity())) return;
      auto io = platform::receive(c.socket, scratch.data(), kHeadReadBytes);
      if (io.kind == Io::Kind::WouldBlock) return;
      if (io.kind != Io::Kind::Done) return close(c);
      if (c.waiting) {
        c.waiting = false;
        // A new connection's time runs from its start.
        if (c.served > 0) {
          c.started = now;
          due(now + server.limits.head_deadline);
        }
      }
      c.in.append(scratch.data(), io.bytes);
    }
  }

  void start_request(Conn& c, size_t end) {
    auto parsed = parse_head(std::string_view(c.in).substr(0, end));
    c.in.erase(0, end);
    if (auto* bad = std::get_if<HeadError>(&parsed)) return refuse(c, bad->status, true);
    c.head = std::move(std::get<RequestHead>(parsed));
    c.request = std::make_unique<Request>();
    c.request->method = c.head.method;
    c.request->target = c.head.target;
    c.request->headers = std::move(c.head.headers);
    c.request->remote_addr = c.peer;
    c.body_left = c.head.framing == Framing::Length ? c.head.content_length : 0;
    c.continue_sent = false;
    c.body_unread = false;

    try {
      c.plan = server.planner(*c.request);
    } catch (const std::exception& e) {
      log::error(server.limits.log_target, "요청 처리 중 예외: {}", e.what());
      c.plan = Plan{};
      c.plan.answer = Reply::empty(500);
    }
    const bool has_body = c.head.framing != Framing::None;
    if (!c.plan.answer && !c.plan.handler) c.plan.answer = Reply::empty(500);
    // While the threads for such handlers are all taken, it is refused
    // before any byte of its body is read; its place is taken when the
    // handler is about to run.
    if (!c.plan.answer && waits_on_peer(c.plan) && !server.peer_waits->has_room(c.seat->address)) {
      c.plan.answer = Reply::empty(503);
    }
    if (c.plan.answer) {
      c.body_unread = has_body;
      return respond(c, std::move(*c.plan.answer));
    }
    if (!has_body || c.plan.body_cap == 0) {
      c.body_unread = has_body;
      return run(c);
    }
    if (c.head.framing == Framing::Length && c.head.content_length > c.plan.body_cap && c.plan.too_large) {
      c.body_unread = true;
      return respond(c, c.plan.too_large());
    }
    // The body is wanted: now the client may send it.
    if (c.head.expect_continue) {
      std::string_view piece = kContinue;
      auto io = platform::send(c.socket, {&piece, 1});
      if (io.kind != Io::Kind::Done || io.bytes != piece.size()) return close(c);
      c.written += io.bytes;
      c.continue_sent = true;
    }
    c.phase = Phase::Body;
    due(c.started + server.limits.request_deadline);
    server.freed->release(c.held);
    const bool chunked = c.head.framing == Framing::Chunked;
    if (chunked) c.chunks = std::make_unique<ChunkedDecoder>(c.plan.body_cap);
    c.body_share = std::make_shared<BodyShare>(
        c.seat, chunked ? c.plan.body_cap : std::min<uint64_t>(c.head.content_length, c.plan.body_cap), c.started,
        chunked);
    c.body_counted = false;
    pump_body(c);
  }

  enum class BodyStep { More, Done, Over, Broken };

  // Moves what came of the body from the connection's bytes into the body.
  BodyStep take_body(Conn& c) {
    BodyStep step = BodyStep::More;
    if (c.chunks) {
      // Its buffer grows as a string's does, but never past the cap.
      const uint64_t need = c.held.size() + c.in.size();
      if (need > c.held.capacity()) {
        c.held.reserve(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(need, 2 * c.held.capacity()),
                                                              std::max<uint64_t>(c.plan.body_cap, 1))));
      }
      size_t used = c.chunks->feed(c.in, c.held);
      c.in.erase(0, used);
      if (c.chunks->over_cap()) {
        step = BodyStep::Over;
      } else if (c.chunks->failed()) {
        step = BodyStep::Broken;
      } else if (c.chunks->done()) {
        step = BodyStep::Done;
      }
      // Counted as it comes: its length is not known ahead.
      server.bodies->settle(*c.body_share, c.held.capacity());
    } else {
      size_t n = static_cast<size_t>(std::min<uint64_t>({c.in.size(), c.body_left, c.plan.body_cap - c.held.size()}));
      c.held.append(c.in, 0, n);
      c.in.erase(0, n);
      c.body_left -= n;
      if (c.body_left == 0) {
        step = BodyStep::Done;
      } else if (c.held.size() >= c.plan.body_cap) {
        step = BodyStep::Over;
      }
    }
    c.body_share->got(c.held.size(), now);
    return step;
  }

  // Past the budget: the connection waits, unread, until memory comes back
  // (or its time is up).
  void starve(Conn& c) {
    if (abandoned(c)) return close(c);
    c.starved = true;
    ++server.bodies->waiting;
    starved.push_back(c.id);
    if (look_behind_at == kNever) look_behind_at = now + kLookForBehind;
    due(look_behind_at);
  }
  // A client that went sends no more: a body that waits for memory and
  // whose rest is not here is dropped (one whose rest is here is still read
  // and answered).
  bool abandoned(const Conn& c) const {
    if (!c.peer_closed) return false;
    return c.chunks || c.in.size() + platform::waiting_input(c.socket) < c.body_left;
  }
  void unstarve(Conn& c) {
    if (!c.starved) return;
    c.starved = false;
    --server.bodies->waiting;
  }

  // What the request holds before its handler has the body: its wait for
  // body memory, its body's share and bytes, its place among the handlers
  // that wait on a peer.
  void let_go_of_request(Conn& c) {
    unstarve(c);
    if (c.body_share) {
      server.bodies->give_back(*c.body_share);
      c.body_share.reset();
    }
    c.peer_wait.reset();
    server.freed->release(c.held);
  }

  void pump_body(Conn& c) {
    if (!c.chunks && !c.body_counted) {
      // The share of a body of known length, all of it before it is read;
      // one that is here already is in memory anyway.
      const uint64_t share = c.body_share->length;
      if (c.in.size() >= share) {
        server.bodies->settle(*c.body_share, share);
      } else {
        auto grant = server.bodies->take(*c.body_share, share, now);
        give_up_bodies(grant.shed);
        if (grant.bytes == 0) return starve(c);
      }
      c.body_counted = true;
      // Its buffer takes what its share counts, no more.
      c.held.reserve(static_cast<size_t>(share));
    }
    for (;;) {
      if (!c.in.empty()) {
        switch (take_body(c)) {
          case BodyStep::More:
            break;
          case BodyStep::Done:
            return body_read(c, std::nullopt);
          case BodyStep::Over:
            c.body_unread = true;
            if (c.plan.too_large) return respond(c, c.plan.too_large());
            return body_read(c, std::string(kOverCap));
          case BodyStep::Broken:
            c.body_unread = true;
            return body_read(c, std::string(kBadChunks));
        }
        if (!c.in.empty()) continue;
      }
      size_t want = scratch.size();
      if (c.chunks) {
        auto grant = server.bodies->room(*c.body_share, now);
        give_up_bodies(grant.shed);
        if (grant.bytes == 0) return starve(c);
        want = static_cast<size_t>(std::min<uint64_t>(want, grant.bytes));
      } else {
        want = static_cast<size_t>(std::min<uint64_t>(want, c.body_left));
      }
      auto io = platform::receive(c.socket, scratch.data(), want);
      if (io.kind == Io::Kind::WouldBlock) return;
      if (io.kind != Io::Kind::Done) return close(c);
      c.in.append(scratch.data(), io.bytes);
    }
  }

  void retry_starved() {
    std::vector<uint64_t> ids;
    ids.swap(starved);
    for (uint64_t id : ids) {
      Conn* c = find(id);
      if (!c || !c->starved) continue;
      unstarve(*c);
      pump_body(*c);
    }
  }

  // The body is in (or as much of it as the handler gets): the handler runs.
  void body_read(Conn& c, std::optional<std::string> failure) {
    std::optional<uint64_t> announced;
    if (c.head.framing == Framing::Length) announced = c.head.content_length;
    server.bodies->finish(*c.body_share);
    c.request->body_source = std::make_shared<HeldBody>(std::move(c.held), announced, std::move(failure),
                                                        server.bodies, std::move(c.body_share), server.freed);
    server.freed->release(c.held);
    c.chunks.reset();
    run(c);
  }

  void run(Conn& c) {
    if (!claim(c)) return;
    if (c.plan.on_loop) return respond(c, server.call(c.plan.handler, *c.request));
    if (waits_on_peer(c.plan)) {
      // A place counts a handler that runs; they may have filled while the
      // body came.
      c.peer_wait = server.peer_waits->take(c.seat->address);
      if (!c.peer_wait) return respond(c, Reply::empty(503));
    }
    c.phase = Phase::Handling;
    server.pool.submit([loop = this, id = c.id, request = std::shared_ptr<Request>(std::move(c.request)),
                        handler = std::move(c.plan.handler), place = std::move(c.peer_wait)]() mutable {
      Reply reply = loop->server.call(handler, *request);
      // The thread is free for others, and the body's memory goes back,
      // before the reply waits for the loop.
      place.reset();
      request.reset();
      handler = nullptr;
      loop->post({id, std::move(reply), nullptr});
    });
    c.plan = Plan{};
  }

  void discard(Conn& c) {
    for (;;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(c.in.size(), c.discard_left));
      c.in.erase(0, n);
      c.discard_left -= n;
      if (c.discard_left == 0) return next_request(c);
      auto io = platform::receive(c.socket, scratch.data(),
                                  static_cast<size_t>(std::min<uint64_t>(scratch.size(), c.discard_left)));
      if (io.kind == Io::Kind::WouldBlock) return;
      if (io.kind != Io::Kind::Done) return close(c);
      c.discard_left -= io.bytes;
    }
  }

  void drop_input(Conn& c) {
    for (;;) {
      auto io = platform::receive(c.socket, scratch.data(), scratch.size());
      if (io.kind == Io::Kind::WouldBlock) return;
      if (io.kind != Io::Kind::Done) return close(c);
      c.dropped += io.bytes;
      if (c.dropped > kLingerBytes) return close(c);
    }
  }

  // ---- writing

  void respond(Conn& c, Reply reply) {
    c.request.reset();
    c.plan = Plan{};
    // Answered (or refused with its body unread): what it held goes back now.
    let_go_of_request(c);
    if (!claim(c)) return;
    const RequestHead& head = c.head;
    const bool head_only = head.method == "HEAD" || has_no_body(reply.status);
    // No descriptor for its file, nor any to be had from others: the file
    // closes now.
    if (reply.file && !reply.push && !head_only && !hold_file(c)) reply = Reply::empty(503);
    bool keep = head.keep_alive && !server.stopping && ++c.served < server.limits.max_requests_per_connection;
    c.discard_left = 0;
    if (c.body_unread) {
      // What is left of the body is dropped when it is short and surely
      // coming; otherwise the connection ends after the reply.
      const bool coming = !head.expect_continue || c.continue_sent;
      if (head.framing == Framing::Length && coming && c.body_left <= kDrainBytes) {
        c.discard_left = c.body_left;
      } else {
        keep = false;
      }
    }
    c.chunks.reset();
    const bool stream = reply.push && !head_only;
    // A stream without chunks ends only with the connection.
    if (stream && head.minor_version == 0) keep = false;

    std::string& out = c.out;
    out.clear();
    c.out_sent = 0;
    out += "HTTP/1.1 ";
    out += lumivista::http::status_line(reply.status);
    out += "\r\n";
    for (const auto& [name, value] : reply.headers.items()) {
      // Framing is this layer's business.
      if (same_header_name(name, "Content-Length") || same_header_name(name, "Transfer-Encoding") ||
          same_header_name(name, "Connection")) {
        continue;
      }
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    out += "Date: ";
    out += date_now();
    out += "\r\n";
    if (!has_no_body(reply.status)) {
      if (reply.push) {
        if (head.minor_version >= 1) out += "Transfer-Encoding: chunked\r\n";
      } else {
        const uint64_t length = reply.file ? reply.file->length : reply.body.size();
        fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", length);
      }
    }
    if (!keep) {
      out += "Connection: close\r\n";
    } else if (head.minor_version == 0) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    c.close_after = !keep;

    if (stream) return start_stream(c, std::move(*reply.push));
    if (!head_only) {
      if (reply.file) {
        c.file = std::move(reply.file);
        c.file_sent = 0;
      } else {
        c.body = std::move(reply.body);
        c.body_sent = 0;
      }
    }
    c.phase = Phase::Writing;
    c.window_start = now;
    c.window_taken.reset();
    due(now + server.limits.progress_window);
    write_reply(c);
  }

  // The file of the reply counts among the descriptors the connection
  // holds while it is sent; room is made for it as for a newcomer.
  bool hold_file(Conn& c) {
    auto room = server.admission->hold_file(*c.seat);
    shed(room.shed);
    return room.held;
  }

  // Sends what the socket takes of the pieces; false when it took nothing
  // (blocked, or the connection broke and is closed).
  bool send_pieces(Conn& c, std::span<const std::string_view> pieces, bool more, size_t& sent) {
    auto io = platform::send(c.socket, pieces, more);
    if (io.kind == Io::Kind::WouldBlock) {
      blocked(c);
      return false;
    }
    if (io.kind != Io::Kind::Done) {
      close(c);
      return false;
    }
    sent = io.bytes;
    c.written += io.bytes;
    return true;
  }
  // The socket takes no more for now. A reply's window then notes what its
  // reader has taken so far: most replies never get here, so they cost no
  // look at the send queue.
  void blocked(Conn& c) {
    c.blocked = true;
    if (c.phase == Phase::Writing && !c.window_taken) c.window_taken = taken_by_reader(c);
  }
  uint64_t taken_by_reader(const Conn& c) const {
    const uint64_t queued = platform::queued_output(c.socket);
    return c.written > queued ? c.written - queued : 0;
  }

  void write_reply(Conn& c) {
    while (!c.blocked && !c.closed) {
      if (c.out_sent < c.out.size() || c.body_sent < c.body.size()) {
        size_t sent = 0;
        const std::string_view pieces[2] = {std::string_view(c.out).substr(c.out_sent),
                                            std::string_view(c.body).substr(c.body_sent)};
        if (!send_pieces(c, pieces, c.file.has_value(), sent)) return;
        const size_t from_out = std::min(sent, c.out.size() - c.out_sent);
        c.out_sent += from_out;
        c.body_sent += sent - from_out;
        continue;
      }
      if (c.file && c.file_sent < c.file->length) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kFileSendBytes, c.file->length - c.file_sent));
        auto io = platform::send_file(c.socket, c.file->file->get(), c.file->offset + c.file_sent, n);
        if (io.kind == Io::Kind::WouldBlock) return blocked(c);
        // A file that shrank while it was sent leaves the peer short: end.
        if (io.kind != Io::Kind::Done) return close(c);
        c.file_sent += io.bytes;
        c.written += io.bytes;
        continue;
      }
      return reply_sent(c);
    }
  }

  void reply_sent(Conn& c) {
    c.out.clear();
    c.out_sent = 0;
    server.freed->release(c.body);
    c.body_sent = 0;
    if (c.file) {
      c.file.reset();
      server.admission->drop_file(*c.seat);
    }
    c.seat->release();
    if (c.close_after) return linger(c);
    if (c.discard_left > 0) {
      c.phase = Phase::Discard;
      due(c.started + server.limits.request_deadline);
      return discard(c);
    }
    next_request(c);
  }

  void next_request(Conn& c) {
    c.phase = Phase::Head;
    server.freed->release(c.head.target);
    c.head = RequestHead{};
    c.body_unread = false;
    c.close_after = false;
    c.waiting = c.in.empty();
    // An idle connection keeps no buffer of its last request or reply.
    if (c.waiting) {
      server.freed->release(c.in);
      server.freed->release(c.out);
    }
    c.started = now;
    due(now + (c.waiting ? server.limits.keep_alive_idle : server.limits.head_deadline));
    // Bytes of the next request may be here or in the socket already; it
    // is looked at after this round, so pipelined requests do not nest.
    ready.push_back(c.id);
  }

  // ---- streams

  void start_stream(Conn& c, PushBody body) {
    c.phase = Phase::Streaming;
    // A stream never reads again: what came after its head goes now.
    server.freed->release(c.in);
    server.freed->release(c.head.target);
    c.push_chunked = c.head.minor_version >= 1;
    c.push_generation = body.generation;
    c.piece.emplace();
    c.piece->start(std::move(body.first), c.push_chunked);
    c.push = std::move(body);
    streams.insert(c.id);
    // A newcomer that takes this stream's place ends it, from whatever
    // thread gave the place away.
    c.push->slot->on_displaced([loop = this, id = c.id, seat = c.seat] { loop->post({id, std::nullopt, seat}); });
    const auto& source = c.push->source;
    if (!sources.contains(source.get())) {
      uint64_t id = source->listen([this] { raise(streams_changed); });
      sources.emplace(source.get(), Listening{source, id});
    }
    // A change after the first piece was made and before the loop listened.
    if (source->generation() != c.push_generation) {
      auto [generation, text] = source->current();
      c.pending = std::move(text);
      c.push_generation = generation;
    }
    c.last_piece = now;
    due(now + source->idle());
    write_stream(c);
  }

  void write_stream(Conn& c) {
    while (!c.blocked && !c.closed) {
      if (c.out_sent < c.out.size() || c.piece) {
        std::array<std::string_view, 4> pieces{std::string_view(c.out).substr(c.out_sent)};
        if (c.piece) std::ranges::copy(c.piece->rest(), pieces.begin() + 1);
        size_t sent = 0;
        if (!send_pieces(c, pieces, false, sent)) return;
        const size_t from_out = std::min(sent, c.out.size() - c.out_sent);
        c.out_sent += from_out;
        if (c.piece) {
          c.piece->sent += sent - from_out;
          if (c.piece->sent == c.piece->size()) c.piece.reset();
        }
        if (c.out_sent == c.out.size() && !c.out.empty()) {
          server.freed->release(c.out);
          c.out_sent = 0;
        }
        continue;
      }
      if (!c.pending) return;
      // An empty chunk would end the stream.
      if (c.pending->empty()) {
        c.pending.reset();
        continue;
      }
      c.piece.emplace();
      c.piece->start(std::move(c.pending), c.push_chunked);
      c.pending.reset();
      c.last_piece = now;
    }
  }

  void refresh_streams() {
    // One piece per source, however many streams show it.
    std::map<PushSource*, std::pair<uint64_t, PushSource::Text>> made;
    for (uint64_t id : streams) {
      Conn* c = find(id);
      if (!c) continue;
      PushSource& source = *c->push->source;
      if (source.generation() == c->push_generation) continue;
      auto it = made.find(&source);
      if (it == made.end()) it = made.emplace(&source, source.current()).first;
      // A newer piece replaces one the socket could not take yet.
      c->push_generation = it->second.first;
      c->pending = it->second.second;
      write_stream(*c);
    }
  }

  // ---- time

  // Ends what is past its time and notes when the rest is due; never
  // sooner than a tick from now, so many connections with times close
  // together are looked at together.
  void sweep() {
    const auto& limits = server.limits;
    next_sweep = kNever;
    if (!accepting) {
      if (now >= accept_again) {
        accepting = set.add_listener(server.listener, kListenToken).has_value();
        accept_again = now + server.tick;
      }
      if (!accepting) due(accept_again);
    }
    for (auto& [id, owned] : conns) {
      Conn& c = *owned;
      if (c.closed) continue;
      switch (c.phase) {
        case Phase::Head: {
          const auto limit = !c.waiting ? limits.head_deadline
                                        : (c.served == 0 ? limits.head_deadline : limits.keep_alive_idle);
          if (now - c.started < limit) {
            due(c.started + limit);
          } else if (c.waiting) {
            close(c);
          } else {
            refuse(c, 408, false);
          }
          break;
        }
        case Phase::Body:
          if (now - c.started >= limits.request_deadline) {
            refuse(c, 408, false);
          } else {
            due(c.started + limits.request_deadline);
          }
          break;
        case Phase::Discard:
          if (now - c.started >= limits.request_deadline) {
            close(c);
          } else {
            due(c.started + limits.request_deadline);
          }
          break;
        case Phase::Writing:
          if (now - c.window_start >= limits.progress_window) {
            // Its progress is what the reader took, not what the socket
            // accepted: a socket whose big send queue drains steadily may
            // take nothing new for a whole window.
            // One that never found its socket full in the window moved
            // as fast as it could.
            const uint64_t taken = taken_by_reader(c);
            if (c.window_taken && taken - std::min(taken, *c.window_taken) < limits.progress_bytes) {
              // What it did not take is dropped with it, not left to the
              // system to send.
              platform::reset_on_close(c.socket);
              close(c);
              break;
            }
            c.window_start = now;
            c.window_taken = taken;
          }
          due(c.window_start + limits.progress_window);
          break;
        case Phase::Streaming: {
          // A keep-alive piece after a silence; a stream that is not read
          // is not closed for that.
          const PushSource& source = *c.push->source;
          if (!c.pending && !c.piece && c.out.empty() && now - c.last_piece >= source.idle()) {
            c.pending = source.idle_text();
            write_stream(c);
            c.last_piece = now;
          }
          if (!c.closed) due(c.last_piece + source.idle());
          break;
        }
        case Phase::Linger:
          if (now >= c.linger_until) {
            close(c);
          } else {
            due(c.linger_until);
          }
          break;
        case Phase::Handling:
          break;
      }
    }
    look_for_behind();
    if (next_sweep != kNever) next_sweep = std::max(next_sweep, now + server.tick);
  }

  // Bodies that wait for room try again while a counted body is behind (one
  // that stopped coming, say): it may be given up for them now, not only
  // when memory comes back.
  void look_for_behind() {
    std::erase_if(starved, [&](uint64_t id) {
      const Conn* c = find(id);
      return !c || !c->starved;
    });
    if (starved.empty()) {
      look_behind_at = kNever;
      return;
    }
    if (now >= look_behind_at) {
      look_behind_at = now + kLookForBehind;
      if (server.bodies->has_body_behind(now)) retry_starved();
    }
    if (!starved.empty()) due(look_behind_at);
  }
};

HttpServer::HttpServer(HttpLimits limits, Planner planner) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.limits = std::move(limits);
  s.planner = std::move(planner);
  s.descriptor_limit = platform::raise_descriptor_limit();
  const size_t loops = s.limits.loops ? s.limits.loops : std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < loops; ++i) s.loops.push_back(std::make_unique<Impl::Loop>(s, i));
  // The reserve holds what the server holds at rest (the listener, each
  // loop's readiness set and waker, the standard streams) and the spare
  // descriptors; connections take the rest. A limit whose half cannot hold
  // that is said once, with the least that can; connections then take half
  // of it, as of any limit under 512.
  const uint64_t limit = s.descriptor_limit, half = limit / 2;
  const uint64_t kept = 1 + 2 * loops + kStandardStreams + kSpareDescriptors;
  uint64_t reserve = std::max<uint64_t>(std::min<uint64_t>(kDescriptorReserve, half), kept);
  if (half < kept) {
    log::warn(s.limits.log_target, "파일 디스크립터 한도 {}개: 웹 서버에는 최소 {}개 필요 (이벤트 루프 {}개)", limit,
              2 * kept, loops);
    reserve = limit - half;
  }
  s.max_descriptors = static_cast<size_t>(limit - reserve);
  s.max_connections = s.limits.max_connections;
  if (s.max_connections == 0) s.max_connections = std::min(kMostConnections, s.max_descriptors);
  // Kept for the sockets being accepted and those shed but not yet closed.
  const size_t room_ahead = std::clamp<size_t>(s.max_descriptors / 8, 1, kAcceptBatch);
  s.admission = std::make_unique<Admission>(s.max_connections, s.limits.max_connections_per_address,
                                            s.max_descriptors, room_ahead);
  s.bodies = std::make_shared<BodyBudget>(BodyBudget::for_total(s.limits.body_memory, s.limits.request_deadline));
  s.heads = std::make_unique<HeadBudget>(s.limits.head_memory);
  s.peer_waits = std::make_unique<Places>(ShareCaps{s.limits.peer_waits, s.limits.peer_waits_per_address},
                                          Places::WhenFull::Refuse);
  // Often enough for the shortest time limit.
  auto shortest = std::min({s.limits.head_deadline, s.limits.keep_alive_idle, s.limits.progress_window,
                            s.limits.request_deadline});
  s.tick = std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(100));
  s.bodies->on_room([&s] {
    for (auto& loop : s.loops) loop->raise(loop->room_freed);
  });
  s.admission->on_room([&s] {
    for (auto& loop : s.loops) loop->raise(loop->descriptors_freed);
  });
}

HttpServer::~HttpServer() {
  impl_->bodies->on_room(nullptr);
  impl_->admission->on_room(nullptr);
}

Result<uint16_t> HttpServer::bind(const std::string& host, uint16_t port) {
  auto listener = platform::listen_tcp(host, port);
  if (!listener) return fail(listener.error());
  impl_->listener = std::move(*listener);
  return platform::bound_port(impl_->listener);
}

void HttpServer::serve() {
  Impl& s = *impl_;
  s.pool.start(s.limits.pool_threads);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < s.loops.size(); ++i) threads.emplace_back([&s, i] { s.loops[i]->run(); });
  s.loops[0]->run();
  for (auto& t : threads) t.join();
  s.pool.stop();
  s.listener.reset();
}

void HttpServer::stop() {
  impl_->stopping = true;
  for (auto& loop : impl_->loops) loop->waker.wake();
}

size_t HttpServer::max_connections() const { return impl_->max_connections; }

size_t HttpServer::max_descriptors() const { return impl_->max_descriptors; }

uint64_t HttpServer::descriptor_limit() const { return impl_->descriptor_limit; }

}  // namespace lumivista::http_server
