/*
 * Each factory fills a fresh Reply and leaves `file` and `push` unset, so the writer takes the
 * body from memory and derives Content-Length from its size.
 */
#include "http_server/reply.hpp"

#include <nlohmann/json.hpp>

#include "common/json_write.hpp"

namespace lumivista::http_server {

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::text(int status, std::string text) {
  Reply r;
  r.status = status;
  r.headers.add("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Reply Reply::json(int status, const nlohmann::json& value) {
  Reply r;
  r.status = status;
  r.headers.add("Content-Type", "application/json");
  r.body = json_write::compact(value);
  return r;
}

}  // namespace lumivista::http_server
