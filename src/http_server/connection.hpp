// A connection and its phase machine: read a head, take a body (through
// the body reader), wait for the handler, write (through the reply writer),
// drop an unread body, linger, close; with the deadline of each phase, the
// head's bytes under their budget and the places of handlers that wait on a
// peer. One loop's connections are kept here, by their ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http_server/body_budget.hpp"
#include "http_server/event_loop.hpp"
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

class ServerLoop;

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
class Connections final : public EventLoop::Watcher {
 public:
  explicit Connections(ServerLoop& loop);

  // What another thread tells the loop of one of its connections.
  struct Message {
    uint64_t connection = 0;
    std::optional<Reply> reply;  // a handler's answer; none: shed the connection
    SeatPtr seat;
    bool body_given_up = false;  // shed for the body budget: told before the end
  };

  // A connection accepted, its socket watched.
  void add(std::unique_ptr<Conn> c);
  // The connection of this id, none when it is closed or gone.
  Conn* find(uint64_t id) {
    auto it = conns_.find(id);
    return it == conns_.end() || it->second->closed ? nullptr : it->second.get();
  }

  // What the loop saw of a connection: readiness, or a message (a
  // handler's reply, the connection shed).
  void on_ready(const EventLoop::Event& ev) override;
  void on_message(Message& m);

  // A connection shed for a newcomer. A reply given up drops what its
  // reader has not taken, as one that makes no progress does.
  void end_shed(Conn& c);
  void close(Conn& c);
  // The loop ends: every connection closes.
  void close_all();
  // The connections closed in this round go, with what they held.
  void reap();
  // A short answer, sent as far as the socket takes it now, then the end
  // (after lingering, or at once).
  void refuse(Conn& c, int status, bool linger_after);
  // The handler runs, its body read (or none wanted).
  void run(Conn& c);
  // The answer is known (from the head, from a handler, or to a body over
  // its cap): it goes out through the reply writer.
  void respond(Conn& c, Reply reply);
  // The reply is out: the connection lingers, drops the rest of an unread
  // body, or waits for its next request.
  void reply_sent(Conn& c);
  // What the request holds before its handler has the body: its body (see
  // BodyReader::let_go_of_body) and its place among the handlers that wait
  // on a peer.
  void let_go_of_request(Conn& c);

  // Ends what is past its time and notes when the rest is due.
  void sweep();

 private:
  void on_event(Conn& c, const EventLoop::Event& ev);
  void on_reply(Conn& c, Reply reply);
  // `seat` as it was when shedding was decided.
  void on_shed(Conn& c, const SeatPtr& seat, bool body_given_up);
  void on_readable(Conn& c);
  bool claim(Conn& c);
  bool count_head(Conn& c, uint64_t bytes);
  void linger(Conn& c);
  void read_head(Conn& c);
  void start_request(Conn& c, size_t end);
  void discard(Conn& c);
  void drop_input(Conn& c);
  void next_request(Conn& c);

  ServerLoop& loop_;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<uint64_t> dead_;  // closed, dropped at the end of the round
};

}  // namespace lumivista::http_server
