#include "http_server/acceptor.hpp"

#include <memory>
#include <utility>

#include "common/log.hpp"
#include "http_server/connection.hpp"
#include "http_server/descriptor_reserve.hpp"
#include "http_server/server_loop.hpp"
#include "platform/net.hpp"

namespace lumivista::http_server {

Status Acceptor::watch() { return loop_.events.watch_listener(loop_.server.listener, kListenToken, *this); }

void Acceptor::start() {
  if (auto added = watch(); !added) {
    log::error(loop_.server.limits.log_target, "연결 대기 등록 실패: {}", added.error().to_string());
  }
}

// The listener stays ready, so a loop that may not accept now leaves it
// alone: until descriptors are freed, or for a moment.
void Acceptor::stop_accepting() {
  loop_.events.unwatch(loop_.server.listener);
  accepting_ = false;
  accept_again_ = loop_.events.now() + loop_.server.tick;
  loop_.events.due(accept_again_);
}

void Acceptor::accept_again_now() {
  if (!accepting_) accepting_ = watch().has_value();
}

void Acceptor::sweep() {
  if (accepting_) return;
  const Clock::time_point now = loop_.events.now();
  if (now >= accept_again_) {
    accepting_ = watch().has_value();
    accept_again_ = now + loop_.server.tick;
  }
  if (!accepting_) loop_.events.due(accept_again_);
}

void Acceptor::accept_some() {
  if (!accepting_) return;
  ServerState& server = loop_.server;
  const Clock::time_point now = loop_.events.now();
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
    auto decision = server.admission->admit((*got)->address, loop_.index, id);
    if (!decision.seat) {
      // Refused: the socket closes.
      (*got)->socket.reset();
      server.admission->opened_nothing();
      continue;
    }
    if (decision.shed && decision.shed->loop == loop_.index) {
      // One of this loop's own: its descriptor is free at once.
      if (Conn* gone = loop_.connections.find(decision.shed->connection); gone && gone->seat == decision.shed) {
        loop_.connections.end_shed(*gone);
      }
    } else {
      loop_.shed(decision.shed);
    }
    auto c = std::make_unique<Conn>();
    c->id = id;
    c->socket = std::move((*got)->socket);
    c->seat = std::move(decision.seat);
    c->head_share = std::make_unique<HeadShare>(c->seat);
    c->peer = platform::ipv4_text((*got)->address);
    c->started = now;
    if (!loop_.events.watch_socket(c->socket, id, loop_.connections)) {
      c->socket.reset();
      server.admission->leave(*c->seat);
      continue;
    }
    loop_.events.due(now + server.limits.head_deadline);
    loop_.connections.add(std::move(c));
  }
}

}  // namespace lumivista::http_server
