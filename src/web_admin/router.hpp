// The web administration's router. It works on the raw request target (the
// HTTP library would match on the percent-decoded path): exact method and
// path matching with one percent-decoded segment per "{name}", 405 with an
// Allow header for a known path, read-only static folders under a prefix,
// and 404 with an empty body for everything else.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web_admin/server.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace lumivista::web_admin {

// Values of the "{name}" segments of a matched path, percent-decoded.
using PathParams = std::map<std::string, std::string>;

class Router {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, const PathParams&)>;

  // A route for one method and path pattern; GET routes also answer HEAD.
  void add_route(std::string method, std::string pattern, Handler handler);
  // Serves `folder` read-only under `prefix` (no trailing slash).
  void add_static_folder(std::string prefix, std::filesystem::path folder);

  void handle(const httplib::Request& request, httplib::Response& response) const;

  // The state the router's handlers are bound to.
  void attach_state(WebAdminState state) { state_ = std::move(state); }
  const WebAdminState& state() const { return state_; }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  struct StaticFolder {
    std::string prefix;
    std::filesystem::path folder;
  };
  static std::optional<PathParams> match(const Route& route, const std::vector<std::string_view>& path);

  std::vector<Route> routes_;
  std::vector<StaticFolder> folders_;
  WebAdminState state_;
};

// The text up to '?' of a request target.
std::string_view raw_path(std::string_view target);
// Percent-decoding; none when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);
// The content type for a file name's extension ("application/octet-stream"
// when it has no known type).
std::string_view content_type_for(const std::filesystem::path& file);

// The web administration's router, bound to the state: the album folder
// under /albums.
Router build_admin_router(WebAdminState state, const std::string& albums_folder);

}  // namespace lumivista::web_admin
