#include "http_server/request_body.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "http_server/connection.hpp"
#include "http_server/handler_pool.hpp"
#include "http_server/server_loop.hpp"
#include "platform/net.hpp"

namespace lumivista::http_server {

namespace {

using namespace std::chrono_literals;
using platform::Io;

constexpr std::string_view kOverCap = "length limit exceeded";
constexpr std::string_view kBadChunks = "invalid chunked body";
// While bodies wait for room, how often a loop looks whether a counted body
// fell behind, so that one may be given up for them.
constexpr auto kLookForBehind = 500ms;

}  // namespace

void BodyReader::start_body(Conn& c) {
  ServerState& server = loop_.server;
  // The body is wanted: now the client may send it.
  if (c.head.expect_continue) {
    if (!loop_.writer.send_continue(c)) return loop_.connections.close(c);
    c.continue_sent = true;
  }
  c.phase = Phase::Body;
  loop_.events.due(c.started + server.limits.request_deadline);
  server.freed->release(c.held);
  const bool chunked = c.head.framing == Framing::Chunked;
  if (chunked) c.chunks = std::make_unique<ChunkedDecoder>(c.plan.body_cap);
  c.body_share = std::make_shared<BodyShare>(
      c.seat, chunked ? c.plan.body_cap : std::min<uint64_t>(c.head.content_length, c.plan.body_cap), c.started,
      chunked);
  c.body_counted = false;
  pump_body(c);
}

void BodyReader::on_readable(Conn& c) {
  if (!c.starved) return pump_body(c);
  // A client that went while its body waits for memory sends no more:
  // unless the rest of it is here, it is dropped now.
  if (abandoned(c)) loop_.connections.close(c);
}

// A body given up to make room for others is told so before the end.
void BodyReader::give_up_body(Conn& c) {
  Connections& connections = loop_.connections;
  if (c.phase != Phase::Body) return connections.close(c);
  connections.let_go_of_request(c);
  connections.refuse(c, 503, true);
}

// Its wait for memory, its share and its bytes.
void BodyReader::let_go_of_body(Conn& c) {
  unstarve(c);
  if (c.body_share) {
    loop_.server.bodies->give_back(*c.body_share);
    c.body_share.reset();
  }
  loop_.server.freed->release(c.held);
}

// Moves what came of the body from the connection's bytes into the body.
BodyReader::BodyStep BodyReader::take_body(Conn& c) {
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
  c.body_share->got(c.held.size(), loop_.events.now());
  return step;
}

// Past the budget: the connection waits, unread, until memory comes back
// (or its time is up).
void BodyReader::starve(Conn& c) {
  if (abandoned(c)) return loop_.connections.close(c);
  c.starved = true;
  ++loop_.server.bodies->waiting;
  starved_.push_back(c.id);
  if (look_behind_at_ == kNever) look_behind_at_ = loop_.events.now() + kLookForBehind;
  loop_.events.due(look_behind_at_);
}

// A client that went sends no more: a body that waits for memory and
// whose rest is not here is dropped (one whose rest is here is still read
// and answered).
bool BodyReader::abandoned(const Conn& c) const {
  if (!c.peer_closed) return false;
  return c.chunks || c.in.size() + platform::waiting_input(c.socket) < c.body_left;
}

void BodyReader::unstarve(Conn& c) {
  if (!c.starved) return;
  c.starved = false;
  --loop_.server.bodies->waiting;
}

// Connections whose bodies the body budget gave up.
void BodyReader::give_up_bodies(const std::vector<SeatPtr>& seats) {
  for (const auto& seat : seats) loop_.shed(seat, true);
}

void BodyReader::pump_body(Conn& c) {
  BodyBudget& bodies = *loop_.server.bodies;
  if (!c.chunks && !c.body_counted) {
    // The share of a body of known length, all of it before it is read;
    // one that is here already is in memory anyway.
    const uint64_t share = c.body_share->length;
    if (c.in.size() >= share) {
      bodies.settle(*c.body_share, share);
    } else {
      auto grant = bodies.take(*c.body_share, share, loop_.events.now());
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
          if (c.plan.too_large) return loop_.connections.respond(c, c.plan.too_large());
          return body_read(c, std::string(kOverCap));
        case BodyStep::Broken:
          c.body_unread = true;
          return body_read(c, std::string(kBadChunks));
      }
      if (!c.in.empty()) continue;
    }
    size_t want = loop_.scratch.size();
    if (c.chunks) {
      auto grant = bodies.room(*c.body_share, loop_.events.now());
      give_up_bodies(grant.shed);
      if (grant.bytes == 0) return starve(c);
      want = static_cast<size_t>(std::min<uint64_t>(want, grant.bytes));
    } else {
      want = static_cast<size_t>(std::min<uint64_t>(want, c.body_left));
    }
    auto io = platform::receive(c.socket, loop_.scratch.data(), want);
    if (io.kind == Io::Kind::WouldBlock) return;
    if (io.kind != Io::Kind::Done) return loop_.connections.close(c);
    c.in.append(loop_.scratch.data(), io.bytes);
  }
}

void BodyReader::retry_starved() {
  std::vector<uint64_t> ids;
  ids.swap(starved_);
  for (uint64_t id : ids) {
    Conn* c = loop_.connections.find(id);
    if (!c || !c->starved) continue;
    unstarve(*c);
    pump_body(*c);
  }
}

// The body is in (or as much of it as the handler gets): the handler runs.
void BodyReader::body_read(Conn& c, std::optional<std::string> failure) {
  ServerState& server = loop_.server;
  std::optional<uint64_t> announced;
  if (c.head.framing == Framing::Length) announced = c.head.content_length;
  server.bodies->finish(*c.body_share);
  c.request->body_source = std::make_shared<HeldBody>(std::move(c.held), announced, std::move(failure),
                                                      server.bodies, std::move(c.body_share), server.freed);
  server.freed->release(c.held);
  c.chunks.reset();
  loop_.connections.run(c);
}

// Bodies that wait for room try again while a counted body is behind (one
// that stopped coming, say): it may be given up for them now, not only
// when memory comes back.
void BodyReader::look_for_behind() {
  const Clock::time_point now = loop_.events.now();
  std::erase_if(starved_, [&](uint64_t id) {
    const Conn* c = loop_.connections.find(id);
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
  if (!starved_.empty()) loop_.events.due(look_behind_at_);
}

}  // namespace lumivista::http_server
