// A reply: status, headers and either a body in memory or a stream that
// writes the body piece by piece (static files, event streams). The server
// turns it into HTTP; a HEAD request gets the headers alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "http_server/request.hpp"

namespace lumivista::http_server {

// Where a streamed body goes. write() is false once the peer is gone or the
// server stops; a producer then returns.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual bool write(std::string_view bytes) = 0;
};

struct ReplyStream {
  // Known up front for files (sent as Content-Length); none for a stream
  // that ends when its producer returns.
  std::optional<uint64_t> length;
  // Writes the whole body; false when it could not.
  std::function<bool(ReplySink&)> produce;
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body comes from here and `body` is unused.
  std::shared_ptr<ReplyStream> stream;

  // Status with an empty body and no content type.
  static Reply empty(int status);
  // Plain text ("text/plain; charset=utf-8").
  static Reply text(int status, std::string text);
  // A JSON value with its object keys in byte order at every level (the
  // caller builds it as nlohmann::json, whose objects are sorted maps).
  static Reply json(int status, const nlohmann::json& value);
};

}  // namespace lumivista::http_server
