// The web administration's router. In front of everything it refuses a
// state-changing request from a page of another origin (403) and checks the
// operator token (401). It then matches the raw request target (the HTTP
// layer would hand over a decoded path) exactly, method and path, with one
// percent-decoded segment per "{name}"; answers 405 with an Allow header for
// a known path; reads the body the route takes (JSON, raw or multipart, with
// its limit and the plain-text refusals) before the handler runs; serves the
// read-only static folders under their prefixes; and answers 404 with an
// empty body for everything else.
//
// All of that but the body is decided from the request's head (plan), so
// the server answers a refused request without reading its body and reads
// the body of an accepted one up to the route's cap before the handler runs,
// on the event loop for the routes marked so and on the pool otherwise; the
// routes that wait on a remote service are marked too, so a hung peer holds
// only the pool threads the server leaves for them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/server.hpp"
#include "http_server/static_folder.hpp"
#include "web_admin/http.hpp"
#include "web_admin/request_readers.hpp"
#include "web_admin/server.hpp"

namespace lumivista::web_admin {

// What a route reads of the request body before its handler runs.
enum class BodyKind {
  None,       // nothing
  Json,       // a JSON document, handed over as Request::json
  Raw,        // the bytes, as Request::body
  Multipart,  // read by the handler with a MultipartReader
};

// Where a route's handler runs.
enum class Runs {
  OnPool,       // on the server's pool: it may wait (a file lock, a child process, the PIN's hash)
  OnLoop,       // on the event loop: it never waits
  WaitsOnPeer,  // on the pool, under the caps on handlers that wait on a remote service
};

class Router {
 public:
  using Handler = std::function<Reply(const Request&, const WebAdminState&)>;
  // The route's own answer to a body over its limit.
  using TooLarge = Reply (*)();

  // A route for one method and path pattern; GET routes also answer HEAD.
  void add_route(std::string method, std::string pattern, Handler handler, BodyKind body = BodyKind::None,
                 size_t body_limit = kBodyLimit, TooLarge too_large = nullptr, Runs runs = Runs::OnPool);
  // Serves `folder` read-only under `prefix` (no trailing slash).
  void add_static_folder(std::string prefix, std::filesystem::path folder);

  // What the server does with a request, from its head: the checks, the
  // match (filling the path parameters) and the body the route takes.
  http_server::Plan plan(Request& request) const;
  // Checks, matches and answers a request whose body is at hand.
  Reply handle(Request& request) const;

  // The state the router's handlers are bound to.
  void attach_state(WebAdminState state) { state_ = std::move(state); }
  const WebAdminState& state() const { return state_; }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    BodyKind body;
    size_t body_limit;
    TooLarge too_large;
    Runs runs;
  };
  struct StaticFolder {
    std::string prefix;
    std::unique_ptr<http_server::StaticFolder> folder;
  };
  static std::optional<PathParams> match(const Route& route, const std::vector<std::string_view>& path);
  std::optional<Reply> gate(const Request& request) const;
  // The refusal of a request's head by the route's body rules.
  static std::optional<Reply> check_head(const Route& route, const Request& request);
  Reply run(const Route& route, Request& request) const;

  std::vector<Route> routes_;
  std::vector<StaticFolder> folders_;
  WebAdminState state_;
};

// The web administration's router, bound to the state: the route table,
// the album folder under /albums and the help-image folder under
// /help-images.
Router build_admin_router(WebAdminState state, const std::string& albums_folder);

// The folder "help_images" in the data folder, created when missing (a
// failure to create it is ignored).
std::filesystem::path help_images_dir();

}  // namespace lumivista::web_admin
