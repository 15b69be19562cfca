// The web administration's router. In front of everything it refuses a
// state-changing request from a page of another origin (403) and checks the
// operator token (401). It then matches the raw request target (the HTTP
// layer would hand over a decoded path) exactly, method and path, with one
// percent-decoded segment per "{name}"; answers 405 with an Allow header for
// a known path; reads the body the route takes (JSON, raw or multipart, with
// its limit and the plain-text refusals) before the handler runs; serves the
// read-only static folders under their prefixes; and answers 404 with an
// empty body for everything else.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

class Router {
 public:
  using Handler = std::function<Reply(const Request&, const WebAdminState&)>;
  // The route's own answer to a body over its limit.
  using TooLarge = Reply (*)();

  // A route for one method and path pattern; GET routes also answer HEAD.
  void add_route(std::string method, std::string pattern, Handler handler, BodyKind body = BodyKind::None,
                 size_t body_limit = kBodyLimit, TooLarge too_large = nullptr);
  // Serves `folder` read-only under `prefix` (no trailing slash).
  void add_static_folder(std::string prefix, std::filesystem::path folder);

  // Checks, matches and answers the request (filling its path parameters).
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
  };
  struct StaticFolder {
    std::string prefix;
    std::filesystem::path folder;
  };
  static std::optional<PathParams> match(const Route& route, const std::vector<std::string_view>& path);
  std::optional<Reply> gate(const Request& request) const;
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
