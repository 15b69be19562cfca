// The acceptor, the one place that accepts and counts a socket: it takes
// the descriptor's place from the admission before it accepts, asks for the
// newcomer's seat (closing, or handing to its loop, the connection shed for
// it) and gives the socket to its loop as a connection awaiting its head.
// A loop that may not accept leaves the listener alone for a while.
#pragma once

#include "http_server/event_loop.hpp"
#include "http_server/server_state.hpp"

namespace lumivista::http_server {

class ServerLoop;

// One per event loop.
class Acceptor final : public EventLoop::Watcher {
 public:
  explicit Acceptor(ServerLoop& loop) : loop_(loop) {}

  // The loop starts: the listener is watched.
  void start();
  // The listener is ready: accepts up to a batch.
  void on_ready(const EventLoop::Event&) override { accept_some(); }
  // Descriptors were freed: the listener is watched again.
  void accept_again_now();
  // The sweep's look: a listener left alone for a moment is tried again.
  void sweep();

 private:
  void accept_some();
  void stop_accepting();
  Status watch();

  ServerLoop& loop_;
  bool accepting_ = true;
  Clock::time_point accept_again_;
};

}  // namespace lumivista::http_server
