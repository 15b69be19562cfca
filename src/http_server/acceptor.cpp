#include "http_server/acceptor.hpp"

#include <memory>
#include <utility>

#include "http_server/connection.hpp"
#include "http_server/descriptor_reserve.hpp"
#include "http_server/event_loop.hpp"
#include "platform/net.hpp"

namespace lumivista::http_server {

// The listener stays ready, so a loop that may not accept now leaves it
// alone: until descriptors are freed, or for a moment.
void Acceptor::stop_accepting() {
  loop_.set.remove(loop_.server.listener.get());
  accepting_ = false;
  accept_again_ = loop_.now + loop_.server.tick;
  loop_.due(accept_again_);
}

void Acceptor::accept_again_now() {
  if (!accepting_) accepting_ = loop_.set.add_listener(loop_.server.listener, kListenToken).has_value();
}

void Acceptor::sweep() {
  if (accepting_) return;
  if (loop_.now >= accept_again_) {
    accepting_ = loop_.set.add_listener(loop_.server.listener, kListenToken).has_value();
    accept_again_ = loop_.now + loop_.server.tick;
  }
  if (!accepting_) loop_.due(accept_again_);
}

void Acceptor::accept_some() {
  if (!accepting_) return;
  ServerState& server = loop_.server;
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
      if (Conn* gone = loop_.find(decision.shed->connection); gone && gone->seat == decision.shed) {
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
    c->started = loop_.now;
    if (!loop_.set.add_connection(c->socket, id)) {
      c->socket.reset();
      server.admission->leave(*c->seat);
      continue;
    }
    loop_.due(loop_.now + server.limits.head_deadline);
    loop_.conns.emplace(id, std::move(c));
  }
}

}  // namespace lumivista::http_server
