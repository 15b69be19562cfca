// Reading HTTP/1.x request heads and chunked bodies: pure functions over
// bytes, so the connection code only moves bytes and every rule about what a
// request may look like is here and tested on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http_server/request.hpp"

namespace lumivista::http_server {

// Limits of a request head.
inline constexpr size_t kMaxHeadBytes = 32 * 1024;
inline constexpr size_t kMaxRequestLineBytes = 8 * 1024;
inline constexpr size_t kMaxHeaderFields = 100;

// Where the head ends in `bytes` (the offset just past the empty line), none
// while it is incomplete. Empty lines before the request line are part of
// the head, as RFC 9112 lets a server ignore them.
std::optional<size_t> find_head_end(std::string_view bytes, size_t searched_from = 0);

// How the body of a request is framed.
enum class Framing { None, Length, Chunked };

struct RequestHead {
  std::string method;
  // The origin form ("/path?query"); an absolute-form target is given as
  // its path and query, its authority as the Host field.
  std::string target;
  int minor_version = 1;  // HTTP/1.<minor>
  Headers headers;
  Framing framing = Framing::None;
  uint64_t content_length = 0;
  // Whether the client keeps the connection open after this request.
  bool keep_alive = true;
  bool expect_continue = false;
};

// A refused head: the status to answer with (400, 414, 431, 501, 505).
struct HeadError {
  int status = 400;
};

// Parses a complete head (as found by find_head_end).
std::variant<RequestHead, HeadError> parse_head(std::string_view head);

// Decodes a chunked body piece by piece; data is handed out as it comes.
// A chunk whose size would take the body past `cap` stops it at once
// (over_cap), before any of its data is waited for.
class ChunkedDecoder {
 public:
  enum class State { Size, Data, DataEnd, Trailer, Done, Error, OverCap };

  explicit ChunkedDecoder(uint64_t cap = UINT64_MAX) : cap_(cap) {}

  // Consumes bytes from `in` and appends decoded data to `out`; returns the
  // number of bytes of `in` consumed. Stops early at the end of the body.
  size_t feed(std::string_view in, std::string& out);
  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Error; }
  bool over_cap() const { return state_ == State::OverCap; }

 private:
  uint64_t cap_;
  uint64_t taken_ = 0;          // data bytes of the chunks so far
  State state_ = State::Size;
  uint64_t left_ = 0;           // data bytes left in this chunk
  size_t line_bytes_ = 0;       // bytes of the current size or trailer line
  bool size_digits_ = false;    // a digit was seen on this size line
  bool size_ext_ = false;       // past the size, in a chunk extension
  bool cr_ = false;             // a CR was just read
  size_t trailer_bytes_ = 0;
};

}  // namespace lumivista::http_server
