/*
 * Ties the parts of one event loop together and passes the loop's events on to them. Other threads
 * reach it only through the inbox and the notices, whose callbacks then work on its connections,
 * bodies and streams. Each sweep checks the time limits, and the end of a round reaps connections.
 */
#include "http_server/server_loop.hpp"

#include "platform/net.hpp"

namespace lumivista::http_server {

namespace {

constexpr size_t kReadChunk = 65'536;

}  // namespace

ServerLoop::ServerLoop(ServerState& server, size_t index)
    : server(server),
      index(index),
      events(server.stopping, server.tick, server.limits.log_target),
      scratch(kReadChunk),
      connections(*this),
      body_reader(*this),
      writer(*this),
      acceptor(*this),
      inbox(events, [this](Connections::Message& m) { connections.on_message(m); }),
      streams_changed(events.notice([this] { writer.refresh_streams(); })),
      room_freed(events.notice([this] { body_reader.retry_starved(); })),
      descriptors_freed(events.notice([this] { acceptor.accept_again_now(); })) {}

void ServerLoop::run() {
  // Files go out by sendfile, which cannot be told not to raise SIGPIPE.
  platform::QuietBrokenPipes quiet;
  // Started here and not in the constructor, because the listener is bound only after the loops
  // are built.
  acceptor.start();
  events.run(*this);
}

// A null seat is ignored. The message carries the seat itself, keeping it alive until its loop has
// handled it.
void ServerLoop::shed(const SeatPtr& seat, bool body_given_up) {
  if (seat) server.loops[seat->loop]->inbox.post({seat->connection, std::nullopt, seat, body_given_up});
}

void ServerLoop::sweep() {
  acceptor.sweep();
  connections.sweep();
  body_reader.look_for_behind();
}

void ServerLoop::round_done() { connections.reap(); }

void ServerLoop::ended() {
  connections.close_all();
  connections.reap();
  writer.stop_listening();
}

}  // namespace lumivista::http_server
