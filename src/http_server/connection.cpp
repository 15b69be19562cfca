#include "http_server/connection.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>
#include <utility>
#include <variant>

#include "common/log.hpp"
#include "http_server/event_loop.hpp"
#include "http_server/handler_pool.hpp"

namespace lumivista::http_server {

namespace {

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
constexpr std::string_view kOverCap = "length limit exceeded";
constexpr std::string_view kBadChunks = "invalid chunked body";
// While bodies wait for room, how often a loop looks whether a counted body
// fell behind, so that one may be given up for them.
constexpr auto kLookForBehind = 500ms;

// The handler waits on a peer, on the pool, under the caps on such handlers.
bool waits_on_peer(const Plan& plan) { return plan.waits_on_peer && !plan.on_loop; }

}  // namespace

Connections::Connections(EventLoop& loop) : loop_(loop), scratch_(kReadChunk) {}

// ---- what the loop saw

void Connections::on_event(Conn& c, const platform::ReadinessSet::Event& ev) {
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

void Connections::on_reply(Conn& c, Reply reply) {
  if (c.phase == Phase::Handling) respond(c, std::move(reply));
}

void Connections::on_shed(Conn& c, const SeatPtr& seat, bool body_given_up) {
  if (c.seat != seat) return;
  if (body_given_up) {
    give_up_body(c);
  } else {
    end_shed(c);
  }
}

void Connections::on_readable(Conn& c) {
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
  loop_.dead.push_back(c.id);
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

// A body given up to make room for others is told so before the end.
void Connections::give_up_body(Conn& c) {
  if (c.phase != Phase::Body) return close(c);
  let_go_of_request(c);
  refuse(c, 503, true);
}

void Connections::linger(Conn& c) {
  platform::shutdown_write(c.socket);
  c.phase = Phase::Linger;
  c.seat->release();
  count_head(c, 0);
  loop_.server.freed->release(c.in);
  c.dropped = 0;
  c.linger_until = loop_.now + kLingerTime;
  loop_.due(c.linger_until);
  loop_.ready.push_back(c.id);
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
    auto io = platform::receive(c.socket, scratch_.data(), kHeadReadBytes);
    if (io.kind == Io::Kind::WouldBlock) return;
    if (io.kind != Io::Kind::Done) return close(c);
    if (c.waiting) {
      c.waiting = false;
      // A new connection's time runs from its start.
      if (c.served > 0) {
        c.started = loop_.now;
        loop_.due(loop_.now + loop_.server.limits.head_deadline);
      }
    }
    c.in.append(scratch_.data(), io.bytes);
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
  // The body is wanted: now the client may send it.
  if (c.head.expect_continue) {
    if (!loop_.writer.send_continue(c)) return close(c);
    c.continue_sent = true;
  }
  c.phase = Phase::Body;
  loop_.due(c.started + server.limits.request_deadline);
  server.freed->release(c.held);
  const bool chunked = c.head.framing == Framing::Chunked;
  if (chunked) c.chunks = std::make_unique<ChunkedDecoder>(c.plan.body_cap);
  c.body_share = std::make_shared<BodyShare>(
      c.seat, chunked ? c.plan.body_cap : std::min<uint64_t>(c.head.content_length, c.plan.body_cap), c.started,
      chunked);
  c.body_counted = false;
  pump_body(c);
}

// Moves what came of the body from the connection's bytes into the body.
Connections::BodyStep Connections::take_body(Conn& c) {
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
    loop_.server.bodies->settle(*c.body_share, c.held.capacity());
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
  c.body_share->got(c.held.size(), loop_.now);
  return step;
}

// Past the budget: the connection waits, unread, until memory comes back
// (or its time is up).
void Connections::starve(Conn& c) {
  if (abandoned(c)) return close(c);
  c.starved = true;
  ++loop_.server.bodies->waiting;
  starved_.push_back(c.id);
  if (look_behind_at_ == kNever) look_behind_at_ = loop_.now + kLookForBehind;
  loop_.due(look_behind_at_);
}

// A client that went sends no more: a body that waits for memory and
// whose rest is not here is dropped (one whose rest is here is still read
// and answered).
bool Connections::abandoned(const Conn& c) const {
  if (!c.peer_closed) return false;
  return c.chunks || c.in.size() + platform::waiting_input(c.socket) < c.body_left;
}

void Connections::unstarve(Conn& c) {
  if (!c.starved) return;
  c.starved = false;
  --loop_.server.bodies->waiting;
}

// What the request holds before its handler has the body: its wait for
// body memory, its body's share and bytes, its place among the handlers
// that wait on a peer.
void Connections::let_go_of_request(Conn& c) {
  unstarve(c);
  if (c.body_share) {
    loop_.server.bodies->give_back(*c.body_share);
    c.body_share.reset();
  }
  c.peer_wait.reset();
  loop_.server.freed->release(c.held);
}

// Connections whose bodies the body budget gave up.
void Connections::give_up_bodies(const std::vector<SeatPtr>& seats) {
  for (const auto& seat : seats) loop_.shed(seat, true);
}

void Connections::pump_body(Conn& c) {
  BodyBudget& bodies = *loop_.server.bodies;
  if (!c.chunks && !c.body_counted) {
    // The share of a body of known length, all of it before it is read;
    // one that is here already is in memory anyway.
    const uint64_t share = c.body_share->length;
    if (c.in.size() >= share) {
      bodies.settle(*c.body_share, share);
    } else {
      auto grant = bodies.take(*c.body_share, share, loop_.now);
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
    size_t want = scratch_.size();
    if (c.chunks) {
      auto grant = bodies.room(*c.body_share, loop_.now);
      give_up_bodies(grant.shed);
      if (grant.bytes == 0) return starve(c);
      want = static_cast<size_t>(std::min<uint64_t>(want, grant.bytes));
    } else {
      want = static_cast<size_t>(std::min<uint64_t>(want, c.body_left));
    }
    auto io = platform::receive(c.socket, scratch_.data(), want);
    if (io.kind == Io::Kind::WouldBlock) return;
    if (io.kind != Io::Kind::Done) return close(c);
    c.in.append(scratch_.data(), io.bytes);
  }
}

void Connections::retry_starved() {
  std::vector<uint64_t> ids;
  ids.swap(starved_);
  for (uint64_t id : ids) {
    Conn* c = loop_.find(id);
    if (!c || !c->starved) continue;
    unstarve(*c);
    pump_body(*c);
  }
}

// The body is in (or as much of it as the handler gets): the handler runs.
void Connections::body_read(Conn& c, std::optional<std::string> failure) {
  ServerState& server = loop_.server;
  std::optional<uint64_t> announced;
  if (c.head.framing == Framing::Length) announced = c.head.content_length;
  server.bodies->finish(*c.body_share);
  c.request->body_source = std::make_shared<HeldBody>(std::move(c.held), announced, std::move(failure),
                                                      server.bodies, std::move(c.body_share), server.freed);
  server.freed->release(c.held);
  c.chunks.reset();
  run(c);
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
    loop->post({id, std::move(reply), nullptr});
  });
  c.plan = Plan{};
}

void Connections::discard(Conn& c) {
  for (;;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(c.in.size(), c.discard_left));
    c.in.erase(0, n);
    c.discard_left -= n;
    if (c.discard_left == 0) return next_request(c);
    auto io = platform::receive(c.socket, scratch_.data(),
                                static_cast<size_t>(std::min<uint64_t>(scratch_.size(), c.discard_left)));
    if (io.kind == Io::Kind::WouldBlock) return;
    if (io.kind != Io::Kind::Done) return close(c);
    c.discard_left -= io.bytes;
  }
}

void Connections::drop_input(Conn& c) {
  for (;;) {
    auto io = platform::receive(c.socket, scratch_.data(), scratch_.size());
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
    loop_.due(c.started + loop_.server.limits.request_deadline);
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
  c.started = loop_.now;
  loop_.due(loop_.now + (c.waiting ? server.limits.keep_alive_idle : server.limits.head_deadline));
  // Bytes of the next request may be here or in the socket already; it
  // is looked at after this round, so pipelined requests do not nest.
  loop_.ready.push_back(c.id);
}

// ---- time

void Connections::sweep() {
  const auto& limits = loop_.server.limits;
  const Clock::time_point now = loop_.now;
  for (auto& [id, owned] : loop_.conns) {
    Conn& c = *owned;
    if (c.closed) continue;
    switch (c.phase) {
      case Phase::Head: {
        const auto limit = !c.waiting ? limits.head_deadline
                                      : (c.served == 0 ? limits.head_deadline : limits.keep_alive_idle);
        if (now - c.started < limit) {
          loop_.due(c.started + limit);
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
          loop_.due(c.started + limits.request_deadline);
        }
        break;
      case Phase::Discard:
        if (now - c.started >= limits.request_deadline) {
          close(c);
        } else {
          loop_.due(c.started + limits.request_deadline);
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
          loop_.due(c.linger_until);
        }
        break;
      case Phase::Handling:
        break;
    }
  }
  look_for_behind();
}

// Bodies that wait for room try again while a counted body is behind (one
// that stopped coming, say): it may be given up for them now, not only
// when memory comes back.
void Connections::look_for_behind() {
  const Clock::time_point now = loop_.now;
  std::erase_if(starved_, [&](uint64_t id) {
    const Conn* c = loop_.find(id);
    return !c || !c->starved;
  });
  if (starved_.empty()) {
    look_behind_at_ = kNever;
    return;
  }
  if (now >= look_behind_at_) {
    look_behind_at_ = now + kLookForBehind;
    if (loop_.server.bodies->has_body_behind(now)) retry_starved();
  }
  if (!starved_.empty()) loop_.due(look_behind_at_);
}

}  // namespace lumivista::http_server
