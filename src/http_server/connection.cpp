#include "http_server/connection.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "common/log.hpp"
#include "http_server/handler_pool.hpp"
#include "http_server/server_loop.hpp"

namespace lumivista::http_server {

namespace {

using namespace std::chrono_literals;
using platform::Io;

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

// The handler waits on a peer, on the pool, under the caps on such handlers.
bool waits_on_peer(const Plan& plan) { return plan.waits_on_peer && !plan.on_loop; }

}  // namespace

Connections::Connections(ServerLoop& loop) : loop_(loop) {}

void Connections::add(std::unique_ptr<Conn> c) {
  const uint64_t id = c->id;
  conns_.emplace(id, std::move(c));
}

// ---- what the loop saw

void Connections::on_ready(const EventLoop::Event& ev) {
  if (Conn* c = find(ev.token)) on_event(*c, ev);
}

void Connections::on_event(Conn& c, const EventLoop::Event& ev) {
  if (ev.hung_up) c.peer_closed = true;
  // A stream's peer that went frees its place at once.
  if (ev.hung_up && c.phase == Phase::Streaming) return close(c);
  if (ev.writable) {
    c.blocked = false;
    if (c.phase == Phase::Writing) loop_.writer.write_reply(c);
    if (c.phase == Phase::Streaming) loop_.writer.write_stream(c);
  }
  if (!c.closed && (ev.readable || ev.hung_up)) on_readable(c);
}

void Connections::on_message(Message& m) {
  Conn* c = find(m.connection);
  if (!c) return;
  if (m.reply) {
    on_reply(*c, std::move(*m.reply));
  } else {
    on_shed(*c, m.seat, m.body_given_up);
  }
}

void Connections::on_reply(Conn& c, Reply reply) {
  if (c.phase == Phase::Handling) respond(c, std::move(reply));
}

void Connections::on_shed(Conn& c, const SeatPtr& seat, bool body_given_up) {
  if (c.seat != seat) return;
  if (body_given_up) {
    loop_.body_reader.give_up_body(c);
  } else {
    end_shed(c);
  }
}

void Connections::on_readable(Conn& c) {
  switch (c.phase) {
    case Phase::Head:
      return read_head(c);
    case Phase::Body:
      return loop_.body_reader.on_readable(c);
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

void Connections::end_shed(Conn& c) {
  if (c.phase == Phase::Writing) platform::reset_on_close(c.socket);
  close(c);
}

// ---- the caps' view

// The request is complete: the connection is not to be shed any more.
// False (and closed) when it was shed before.
bool Connections::claim(Conn& c) {
  if (c.seat->claim()) return true;
  close(c);
  return false;
}

// The head's bytes under the budget of unfinished heads; false (and
// closed) when this connection is shed for them.
bool Connections::count_head(Conn& c, uint64_t bytes) {
  if (bytes == c.head_counted) return true;
  c.head_counted = bytes;
  if (bytes == 0) {
    loop_.server.heads->release(*c.head_share);
    return true;
  }
  bool mine = false;
  for (const auto& seat : loop_.server.heads->hold(*c.head_share, bytes)) {
    if (seat == c.seat) {
      mine = true;
    } else {
      loop_.shed(seat);
    }
  }
  if (mine) close(c);
  return !mine;
}

// ---- closing

void Connections::close(Conn& c) {
  if (c.closed) return;
  c.closed = true;
  if (c.head_counted > 0) {
    loop_.server.heads->release(*c.head_share);
    c.head_counted = 0;
  }
  let_go_of_request(c);
  // Its descriptors count until they are gone.
  c.file.reset();
  c.socket.reset();
  loop_.server.admission->leave(*c.seat);
  dead_.push_back(c.id);
}

void Connections::close_all() {
  for (auto& [id, c] : conns_) close(*c);
}

void Connections::reap() {
  if (dead_.empty()) return;
  for (uint64_t id : dead_) {
    loop_.writer.forget(id);
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    loop_.server.freed->freed(it->second->memory());
    conns_.erase(it);
  }
  dead_.clear();
  // With nothing open the loop may sleep for long: what its connections
  // took goes back now.
  if (conns_.empty()) loop_.server.freed->settle();
}

// A short answer, sent as far as the socket takes it now, then the end.
void Connections::refuse(Conn& c, int status, bool linger_after) {
  loop_.writer.send_refusal(c, status);
  if (linger_after) {
    linger(c);
  } else {
    close(c);
  }
}

void Connections::linger(Conn& c) {
  platform::shutdown_write(c.socket);
  c.phase = Phase::Linger;
  c.seat->release();
  count_head(c, 0);
  loop_.server.freed->release(c.in);
  c.dropped = 0;
  c.linger_until = loop_.events.now() + kLingerTime;
  loop_.events.due(c.linger_until);
  loop_.events.again(c.id, *this);
}

// ---- reading

void Connections::read_head(Conn& c) {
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
    auto io = platform::receive(c.socket, loop_.scratch.data(), kHeadReadBytes);
    if (io.kind == Io::Kind::WouldBlock) return;
    if (io.kind != Io::Kind::Done) return close(c);
    if (c.waiting) {
      c.waiting = false;
      // A new connection's time runs from its start.
      if (c.served > 0) {
        c.started = loop_.events.now();
        loop_.events.due(loop_.events.now() + loop_.server.limits.head_deadline);
      }
    }
    c.in.append(loop_.scratch.data(), io.bytes);
  }
}

void Connections::start_request(Conn& c, size_t end) {
  ServerState& server = loop_.server;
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
  loop_.body_reader.start_body(c);
}

// Its body's wait, share and bytes, and its place among the handlers that
// wait on a peer.
void Connections::let_go_of_request(Conn& c) {
  loop_.body_reader.let_go_of_body(c);
  c.peer_wait.reset();
}

void Connections::run(Conn& c) {
  ServerState& server = loop_.server;
  if (!claim(c)) return;
  if (c.plan.on_loop) return respond(c, call_handler(c.plan.handler, *c.request, server.limits.log_target));
  if (waits_on_peer(c.plan)) {
    // A place counts a handler that runs; they may have filled while the
    // body came.
    c.peer_wait = server.peer_waits->take(c.seat->address);
    if (!c.peer_wait) return respond(c, Reply::empty(503));
  }
  c.phase = Phase::Handling;
  server.pool.submit([loop = &loop_, id = c.id, request = std::shared_ptr<Request>(std::move(c.request)),
                      handler = std::move(c.plan.handler), place = std::move(c.peer_wait)]() mutable {
    Reply reply = call_handler(handler, *request, loop->server.limits.log_target);
    // The thread is free for others, and the body's memory goes back,
    // before the reply waits for the loop.
    place.reset();
    request.reset();
    handler = nullptr;
    loop->inbox.post({id, std::move(reply), nullptr});
  });
  c.plan = Plan{};
}

void Connections::discard(Conn& c) {
  for (;;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(c.in.size(), c.discard_left));
    c.in.erase(0, n);
    c.discard_left -= n;
    if (c.discard_left == 0) return next_request(c);
    auto io = platform::receive(c.socket, loop_.scratch.data(),
                                static_cast<size_t>(std::min<uint64_t>(loop_.scratch.size(), c.discard_left)));
    if (io.kind == Io::Kind::WouldBlock) return;
    if (io.kind != Io::Kind::Done) return close(c);
    c.discard_left -= io.bytes;
  }
}

void Connections::drop_input(Conn& c) {
  for (;;) {
    auto io = platform::receive(c.socket, loop_.scratch.data(), loop_.scratch.size());
    if (io.kind == Io::Kind::WouldBlock) return;
    if (io.kind != Io::Kind::Done) return close(c);
    c.dropped += io.bytes;
    if (c.dropped > kLingerBytes) return close(c);
  }
}

// ---- the reply

void Connections::respond(Conn& c, Reply reply) {
  c.request.reset();
  c.plan = Plan{};
  // Answered (or refused with its body unread): what it held goes back now.
  let_go_of_request(c);
  if (!claim(c)) return;
  const RequestHead& head = c.head;
  const bool head_only = head.method == "HEAD" || has_no_body(reply.status);
  // No descriptor for its file, nor any to be had from others: the file
  // closes now.
  if (reply.file && !reply.push && !head_only && !loop_.writer.hold_file(c)) reply = Reply::empty(503);
  bool keep = head.keep_alive && !loop_.server.stopping && ++c.served < loop_.server.limits.max_requests_per_connection;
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
  loop_.writer.start(c, std::move(reply), head_only, keep);
}

void Connections::reply_sent(Conn& c) {
  c.seat->release();
  if (c.close_after) return linger(c);
  if (c.discard_left > 0) {
    c.phase = Phase::Discard;
    loop_.events.due(c.started + loop_.server.limits.request_deadline);
    return discard(c);
  }
  next_request(c);
}

void Connections::next_request(Conn& c) {
  ServerState& server = loop_.server;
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
  c.started = loop_.events.now();
  loop_.events.due(loop_.events.now() + (c.waiting ? server.limits.keep_alive_idle : server.limits.head_deadline));
  // Bytes of the next request may be here or in the socket already; it
  // is looked at after this round, so pipelined requests do not nest.
  loop_.events.again(c.id, *this);
}

// ---- time

void Connections::sweep() {
  const auto& limits = loop_.server.limits;
  const Clock::time_point now = loop_.events.now();
  for (auto& [id, owned] : conns_) {
    Conn& c = *owned;
    if (c.closed) continue;
    switch (c.phase) {
      case Phase::Head: {
        const auto limit = !c.waiting ? limits.head_deadline
                                      : (c.served == 0 ? limits.head_deadline : limits.keep_alive_idle);
        if (now - c.started < limit) {
          loop_.events.due(c.started + limit);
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
          loop_.events.due(c.started + limits.request_deadline);
        }
        break;
      case Phase::Discard:
        if (now - c.started >= limits.request_deadline) {
          close(c);
        } else {
          loop_.events.due(c.started + limits.request_deadline);
        }
        break;
      case Phase::Writing:
        loop_.writer.check_progress(c);
        break;
      case Phase::Streaming:
        loop_.writer.keep_stream_alive(c);
        break;
      case Phase::Linger:
        if (now >= c.linger_until) {
          close(c);
        } else {
          loop_.events.due(c.linger_until);
        }
        break;
      case Phase::Handling:
        break;
    }
  }
}

}  // namespace lumivista::http_server
