/*
 * Builds the common kinds of reply by filling a default Reply with status, headers and body. The
 * html kind takes no status and so leaves the default one.
 */
#include "web_admin/reply.hpp"

#include <nlohmann/json.hpp>

#include "common/json_write.hpp"

namespace lumivista::web_admin {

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

Reply Reply::html(std::string_view page) {
  Reply r;
  // Assigned before Content-Type is added, as the assignment replaces the whole header list.
  r.headers = no_cache_headers();
  r.headers.add("Content-Type", "text/html; charset=utf-8");
  r.body = std::string(page);
  return r;
}

Headers no_cache_headers() {
  return {{"Cache-Control", "no-cache, no-store, must-revalidate"}, {"Pragma", "no-cache"}, {"Expires", "0"}};
}

}  // namespace lumivista::web_admin
