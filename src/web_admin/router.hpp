// The web administration's router. It works on the raw request target (the
// HTTP layer would hand over a decoded path): exact method and path matching
// with one percent-decoded segment per "{name}", 405 with an Allow header for
// a known path, read-only static folders under a prefix, and 404 with an
// empty body for everything else.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web_admin/reply.hpp"
#include "web_admin/request.hpp"
#include "web_admin/server.hpp"

namespace lumivista::web_admin {

class Router {
 public:
  using Handler = std::function<Reply(const Request&, const WebAdminState&)>;

  // A route for one method and path pattern; GET routes also answer HEAD.
  void add_route(std::string method, std::string pattern, Handler handler);
  // Serves `folder` read-only under `prefix` (no trailing slash).
  void add_static_folder(std::string prefix, std::filesystem::path folder);

  // Matches the request (filling its path parameters) and answers it.
  Reply handle(Request& request) const;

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

// Percent-decoding; none when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

// The web administration's router, bound to the state: the album folder
// under /albums.
Router build_admin_router(WebAdminState state, const std::string& albums_folder);

}  // namespace lumivista::web_admin
