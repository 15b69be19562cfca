// One event loop, the event layer apart from HTTP: its readiness set and
// connections, the waker and the inbox through which other threads reach
// it, and when it sweeps next (never while nothing is due, so a loop with
// nothing open sleeps without a time-out). What an event means is the
// acceptor's, the connection's or the reply writer's.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "http_server/acceptor.hpp"
#include "http_server/connection.hpp"
#include "http_server/reply.hpp"
#include "http_server/reply_writer.hpp"
#include "http_server/seat.hpp"
#include "http_server/server_state.hpp"
#include "platform/net.hpp"

namespace lumivista::http_server {

class EventLoop {
 public:
  EventLoop(ServerState& server, size_t index);

  // What another thread tells the loop of one of its connections.
  struct Message {
    uint64_t connection = 0;
    std::optional<Reply> reply;  // a handler's answer; none: shed the connection
    SeatPtr seat;
    bool body_given_up = false;  // shed for the body budget: told before the end
  };

  // Serves until the server stops, then closes what it has open.
  void run();
  // From any thread.
  void post(Message m);
  void raise(std::atomic<bool>& flag) {
    if (!flag.exchange(true)) waker.wake();
  }
  // A connection of whatever loop chosen to make room: its loop closes it.
  void shed(const SeatPtr& seat, bool body_given_up = false);

  Conn* find(uint64_t id) {
    auto it = conns.find(id);
    return it == conns.end() || it->second->closed ? nullptr : it->second.get();
  }
  // Something is due at `t`: the connections are looked at by then.
  void due(Clock::time_point t) { next_sweep = std::min(next_sweep, t); }

  ServerState& server;
  const size_t index;
  platform::ReadinessSet set;
  platform::Waker waker;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  std::vector<uint64_t> dead;   // closed, dropped at the end of the round
  std::vector<uint64_t> ready;  // to look at again (pipelined bytes, a new phase)
  Clock::time_point now = Clock::now();
  // When the connections' times are looked at next: never while there is
  // nothing to look at.
  Clock::time_point next_sweep = kNever;

  Acceptor acceptor;
  Connections connections;
  ReplyWriter writer;

  std::atomic<bool> streams_changed{false};
  std::atomic<bool> room_freed{false};
  std::atomic<bool> descriptors_freed{false};

 private:
  void dispatch(const platform::ReadinessSet::Event& ev);
  void take_messages();
  void look_again();
  void reap();
  // Ends what is past its time and notes when the rest is due; never
  // sooner than a tick from now, so many connections with times close
  // together are looked at together.
  void sweep();

  std::mutex inbox_mutex_;
  std::vector<Message> inbox_;
};

}  // namespace lumivista::http_server
