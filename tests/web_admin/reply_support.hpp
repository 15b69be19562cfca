// Reading a Reply in tests: its body whole, streamed or not.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "web_admin/reply.hpp"

namespace lumivista::web_admin::test {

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

inline nlohmann::json json_of(const Reply& reply) { return nlohmann::json::parse(body_of(reply)); }

inline Request request(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.remote_addr = "127.0.0.1";
  return r;
}

}  // namespace lumivista::web_admin::test
