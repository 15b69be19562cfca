// One of the web server's event loops with the HTTP it serves there: the
// acceptor, the connections and their phases, the bodies being read and the
// reply writer, which reach one another through it; the loop's owner's part
// (its sweep, the end of a round, its end) and the shedding of a connection
// of whatever loop, through that loop's inbox.
#pragma once

#include <cstddef>
#include <vector>

#include "http_server/acceptor.hpp"
#include "http_server/connection.hpp"
#include "http_server/event_loop.hpp"
#include "http_server/reply_writer.hpp"
#include "http_server/request_body.hpp"
#include "http_server/seat.hpp"
#include "http_server/server_state.hpp"

namespace lumivista::http_server {

class ServerLoop final : EventLoop::Owner {
 public:
  ServerLoop(ServerState& server, size_t index);

  // Serves until the server stops, then closes what it has open.
  void run();
  // A connection of whatever loop chosen to make room: its loop closes it,
  // telling a body given up for the body budget so before the end.
  void shed(const SeatPtr& seat, bool body_given_up = false);

  ServerState& server;
  const size_t index;
  EventLoop events;
  // What the loop reads goes through here: heads, bodies, bytes dropped.
  std::vector<char> scratch;
  Connections connections;
  BodyReader body_reader;
  ReplyWriter writer;
  Acceptor acceptor;
  // What other threads tell the loop of its connections, and then streams
  // whose source changed, memory for bodies that came back, descriptors
  // freed: from any thread.
  Inbox<Connections::Message> inbox;
  EventLoop::Notice& streams_changed;
  EventLoop::Notice& room_freed;
  EventLoop::Notice& descriptors_freed;

 private:
  void sweep() override;
  void round_done() override;
  void ended() override;
};

}  // namespace lumivista::http_server
