// Reading a request's body before its handler runs: the 100 Continue, the
// body's share of the body budget (a known length's all of it before it is
// read, chunks as they come), the bodies that wait unread for memory
// (starved) and try again when memory comes back or a counted body falls
// behind, a body given up to make room for others, and the body handed to
// the handler once it is in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http_server/event_loop.hpp"
#include "http_server/seat.hpp"

namespace lumivista::http_server {

class ServerLoop;
struct Conn;

// One per event loop, for the bodies of the loop's connections.
class BodyReader {
 public:
  explicit BodyReader(ServerLoop& loop) : loop_(loop) {}

  // The body is wanted: the client may send it, and it is read as it comes.
  void start_body(Conn& c);
  // More of it may be here, or its client went.
  void on_readable(Conn& c);
  // Given up to make room for others: it is told so before the end.
  void give_up_body(Conn& c);
  // What the body holds goes back: its wait for memory, its share of the
  // budget and its bytes.
  void let_go_of_body(Conn& c);
  // Memory came back: the bodies that wait for it try again.
  void retry_starved();
  // The sweep's look: while bodies wait for room, whether a counted body
  // fell behind, so that one may be given up for them.
  void look_for_behind();

 private:
  enum class BodyStep { More, Done, Over, Broken };

  BodyStep take_body(Conn& c);
  void pump_body(Conn& c);
  void starve(Conn& c);
  bool abandoned(const Conn& c) const;
  void unstarve(Conn& c);
  void give_up_bodies(const std::vector<SeatPtr>& seats);
  void body_read(Conn& c, std::optional<std::string> failure);

  ServerLoop& loop_;
  std::vector<uint64_t> starved_;
  // When the bodies that wait for room look for a body behind next.
  Clock::time_point look_behind_at_ = kNever;
};

}  // namespace lumivista::http_server
