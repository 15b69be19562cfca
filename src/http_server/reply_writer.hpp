// The reply writer, all the web server sends: a reply's head (its date and
// framing), the body from memory or from a file, a stream's pieces, the 100
// Continue and the short refusals; the progress window that closes a reply
// its reader hardly takes, and the memory a reply frees once it is out.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "http_server/event_loop.hpp"
#include "http_server/push_stream.hpp"
#include "http_server/reply.hpp"
#include "http_server/server_state.hpp"

namespace lumivista::http_server {

class ServerLoop;
struct Conn;

// A reply of this status never has a body.
inline bool has_no_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// A piece of a stream on its way out, sent from the shared text in place:
// its chunk size line, the text, the chunk's line end.
struct InFlight {
  PushSource::Text text;
  std::string size_line;  // short enough to stay inside the string
  size_t sent = 0;

  void start(PushSource::Text piece, bool chunked) {
    text = std::move(piece);
    size_line = chunked ? fmt::format("{:x}\r\n", text->size()) : std::string();
    sent = 0;
  }
  size_t size() const { return size_line.size() + text->size() + (size_line.empty() ? 0 : 2); }
  // What is left of it, in order.
  std::array<std::string_view, 3> rest() const {
    std::array<std::string_view, 3> parts = {size_line, *text, size_line.empty() ? "" : "\r\n"};
    size_t skip = sent;
    for (auto& part : parts) {
      const size_t n = std::min(skip, part.size());
      part.remove_prefix(n);
      skip -= n;
    }
    return parts;
  }
};

// One per event loop, for the loop's connections.
class ReplyWriter {
 public:
  explicit ReplyWriter(ServerLoop& loop) : loop_(loop) {}

  // The file of the reply counts among the descriptors the connection
  // holds while it is sent; room is made for it as for a newcomer. False
  // when none is to be had.
  bool hold_file(Conn& c);
  // The reply goes out: its head, then its body or file, or a stream that
  // stays open. `keep`: the connection serves another request after it.
  void start(Conn& c, Reply reply, bool head_only, bool keep);
  // The socket may take more: of the reply, of the stream.
  void write_reply(Conn& c);
  void write_stream(Conn& c);
  // Streams whose source changed get its newest piece.
  void refresh_streams();
  // The 100 Continue; false when the socket did not take it whole.
  bool send_continue(Conn& c);
  // A short answer that ends the connection, sent as far as the socket
  // takes it now. Its head is formed as every reply's, with its date: only
  // the 100 Continue goes without one.
  void send_refusal(Conn& c, int status);

  // The sweep's look at a reply's progress window, and at a stream's
  // silence.
  void check_progress(Conn& c);
  void keep_stream_alive(Conn& c);

  // A connection gone; and, when the loop ends, its sources let go.
  void forget(uint64_t id) { streams_.erase(id); }
  void stop_listening();

 private:
  struct Listening {
    std::shared_ptr<PushSource> source;
    uint64_t id;
  };

  void start_stream(Conn& c, PushBody body);
  bool send_pieces(Conn& c, std::span<const std::string_view> pieces, bool more, size_t& sent);
  void blocked(Conn& c);
  uint64_t taken_by_reader(const Conn& c) const;
  // The reply is out: the buffers and the file it held go.
  void let_go_of_reply(Conn& c);

  ServerLoop& loop_;
  std::unordered_set<uint64_t> streams_;
  std::map<PushSource*, Listening> sources_;
};

}  // namespace lumivista::http_server
