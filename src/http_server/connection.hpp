// A connection and its phase machine: read a head, take a body, wait for
// the handler, write (through the reply writer), drop an unread body,
// linger, close; with the deadline of each phase, the head's bytes under
// their budget, the bodies that wait unread for memory (starved) and the
// places of handlers that wait on a peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_server/body_budget.hpp"
#include "http_server/head_budget.hpp"
#include "http_server/parse.hpp"
#include "http_server/places.hpp"
#include "http_server/push_stream.hpp"
#include "http_server/reply.hpp"
#include "http_server/reply_writer.hpp"
#include "http_server/request.hpp"
#include "http_server/seat.hpp"
#include "http_server/server.hpp"
#include "http_server/server_state.hpp"
#include "platform/net.hpp"

namespace lumivista::http_server {

class EventLoop;

enum class Phase {
  Head,       // waiting for (the rest of) a request head
  Body,       // reading the body before the handler runs
  Handling,   // the handler runs on the pool
  Writing,    // the reply goes out
  Streaming,  // a reply that stays open
  Discard,    // dropping an unread body after the reply
  Linger,     // closing: reading and dropping for a while
};

struct Conn {
  uint64_t id = 0;
  platform::Descriptor socket;
  SeatPtr seat;
  std::string peer;
  Phase phase = Phase::Head;
  bool closed = false;

  std::string in;       // received and not yet used
  size_t searched = 0;  // in[0, searched) holds no head end
  // The connection's start, the first byte of the request in progress, or
  // the end of the last reply while no byte of the next one came.
  Clock::time_point started;
  bool waiting = true;  // no byte of the next request yet
  unsigned served = 0;
  // The head's bytes under the budget of unfinished heads, as last counted.
  std::unique_ptr<HeadShare> head_share;
  uint64_t head_counted = 0;

  // The request in progress.
  RequestHead head;
  std::unique_ptr<Request> request;
  Plan plan;
  Places::PlacePtr peer_wait;  // its thread's place, for a handler that waits on a peer
  uint64_t body_left = 0;      // announced bytes not yet read
  std::unique_ptr<ChunkedDecoder> chunks;
  std::string held;
  std::shared_ptr<BodyShare> body_share;  // `held` under the body budget
  bool body_counted = false;              // a known length's share is taken
  bool starved = false;
  bool peer_closed = false;  // the client's side ended (or the connection broke)
  bool continue_sent = false;
  bool body_unread = false;  // some of the body was never read

  // The reply going out.
  bool close_after = false;
  uint64_t discard_left = 0;
  std::string out;  // the head
  size_t out_sent = 0;
  std::string body;
  size_t body_sent = 0;
  std::optional<FileBody> file;
  uint64_t file_sent = 0;
  bool blocked = false;  // the socket took no more: wait until it is writable
  // What the socket took of everything sent on the connection.
  uint64_t written = 0;
  // The reply's progress window: when it began, and what the reader had
  // taken by then (what the socket took less what still waits in the
  // system's send queue), known once the socket first took no more in it.
  Clock::time_point window_start;
  std::optional<uint64_t> window_taken;

  // A reply that stays open.
  std::optional<PushBody> push;
  bool push_chunked = false;
  uint64_t push_generation = 0;
  std::optional<InFlight> piece;  // the piece being sent
  PushSource::Text pending;       // the newest piece, next to go
  Clock::time_point last_piece;

  size_t dropped = 0;  // while lingering
  Clock::time_point linger_until;

  // The memory it holds, roughly, for giving it back.
  uint64_t memory() const {
    uint64_t m = in.capacity() + held.capacity() + out.capacity() + body.capacity();
    if (pending && pending.use_count() == 1) m += pending->capacity();
    if (piece && piece->text.use_count() == 1) m += piece->text->capacity();
    return m;
  }
};

// The phases of one event loop's connections.
class Connections {
 public:
  explicit Connections(EventLoop& loop);

  // What the loop saw of a connection: readiness, a handler's reply, the
  // connection shed (`seat` as it was when that was decided), and bytes to
  // look at again.
  void on_event(Conn& c, const platform::ReadinessSet::Event& ev);
  void on_reply(Conn& c, Reply reply);
  void on_shed(Conn& c, const SeatPtr& seat, bool body_given_up);
  void on_readable(Conn& c);

  // A connection shed for a newcomer. A reply given up drops what its
  // reader has not taken, as one that makes no progress does.
  void end_shed(Conn& c);
  void close(Conn& c);
  // The answer is known (from the head, from a handler, or to a body over
  // its cap): it goes out through the reply writer.
  void respond(Conn& c, Reply reply);
  // The reply is out: the connection lingers, drops the rest of an unread
  // body, or waits for its next request.
  void reply_sent(Conn& c);

  // Memory came back: the bodies that wait for it try again.
  void retry_starved();
  // Ends what is past its time and notes when the rest is due.
  void sweep();

 private:
  enum class BodyStep { More, Done, Over, Broken };

  bool claim(Conn& c);
  bool count_head(Conn& c, uint64_t bytes);
  void refuse(Conn& c, int status, bool linger_after);
  void give_up_body(Conn& c);
  void linger(Conn& c);
  void read_head(Conn& c);
  void start_request(Conn& c, size_t end);
  BodyStep take_body(Conn& c);
  void starve(Conn& c);
  bool abandoned(const Conn& c) const;
  void unstarve(Conn& c);
  void let_go_of_request(Conn& c);
  void give_up_bodies(const std::vector<SeatPtr>& seats);
  void pump_body(Conn& c);
  void body_read(Conn& c, std::optional<std::string> failure);
  void run(Conn& c);
  void discard(Conn& c);
  void drop_input(Conn& c);
  void next_request(Conn& c);
  void look_for_behind();

  EventLoop& loop_;
  std::vector<char> scratch_;
  std::vector<uint64_t> starved_;
  // When the bodies that wait for room look for a body behind next.
  Clock::time_point look_behind_at_ = kNever;
};

}  // namespace lumivista::http_server
