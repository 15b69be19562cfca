// Reading a Reply in tests: its body whole, streamed or not; and a Request
// as the server would hand it over.
#pragma once

#include <string>

#include "http_server/reply.hpp"
#include "http_server/request.hpp"

namespace lumivista::http_server::test {

inline std::string body_of(const Reply& reply) {
  if (!reply.stream) return reply.body;
  struct Collect : ReplySink {
    bool write(std::string_view bytes) override {
      out.append(bytes);
      return true;
    }
    std::string out;
  } sink;
  reply.stream->produce(sink);
  return sink.out;
}

inline Request request(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.remote_addr = "127.0.0.1";
  return r;
}

}  // namespace lumivista::http_server::test
