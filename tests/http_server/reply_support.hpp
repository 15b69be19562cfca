// Reading a Reply in tests: its body whole, from memory or its file (for a
// stream, its first piece); and a Request as the server hands it over.
#pragma once

#include <unistd.h>

#include <string>

#include "http_server/reply.hpp"
#include "http_server/request.hpp"

namespace lumivista::http_server::test {

inline std::string body_of(const Reply& reply) {
  if (reply.push) return *reply.push->first;
  if (!reply.file) return reply.body;
  std::string out(reply.file->length, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(reply.file->file->get(), out.data() + got, out.size() - got,
                        static_cast<off_t>(reply.file->offset + got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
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
