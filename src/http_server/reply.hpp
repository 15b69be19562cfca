// A reply: status, headers and a body that is either in memory, a part of an
// open file (sent by the kernel straight from the file) or a stream that
// stays open (see push_stream.hpp). The server turns it into HTTP; a HEAD
// request gets the headers alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "http_server/push_stream.hpp"
#include "http_server/request.hpp"
#include "platform/net.hpp"

namespace lumivista::http_server {

// Bytes [offset, offset + length) of an open file.
struct FileBody {
  std::shared_ptr<const platform::Descriptor> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body comes from here and `body` is unused.
  std::optional<FileBody> file;
  std::optional<PushBody> push;

  // Status with an empty body and no content type.
  static Reply empty(int status);
  // Plain text ("text/plain; charset=utf-8").
  static Reply text(int status, std::string text);
  // A JSON value with its object keys in byte order at every level (the
  // caller builds it as nlohmann::json, whose objects are sorted maps).
  static Reply json(int status, const nlohmann::json& value);
};

}  // namespace lumivista::http_server
