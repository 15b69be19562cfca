#include "web_admin/router.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/url.hpp"
#include "web_admin/static_folder.hpp"

namespace lumivista::web_admin {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) { return url::percent_decode_strict(text); }

void Router::add_route(std::string method, std::string pattern, Handler handler) {
  Route r{std::move(method), {}, std::move(handler)};
  for (auto s : split_path(pattern)) r.segments.emplace_back(s);
  routes_.push_back(std::move(r));
}

void Router::add_static_folder(std::string prefix, fs::path folder) {
  folders_.push_back({std::move(prefix), std::move(folder)});
}

std::optional<PathParams> Router::match(const Route& route, const std::vector<std::string_view>& path) {
  if (route.segments.size() != path.size()) return std::nullopt;
  PathParams params;
  for (size_t i = 0; i < path.size(); ++i) {
    const std::string& seg = route.segments[i];
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      auto value = percent_decode(path[i]);
      if (path[i].empty() || !value) return std::nullopt;
      params[seg.substr(1, seg.size() - 2)] = std::move(*value);
    } else if (seg != path[i]) {
      return std::nullopt;
    }
  }
  return params;
}

Reply Router::handle(Request& req) const {
  std::string_view path = req.path();
  auto segments = split_path(path);

  std::vector<std::string> allowed;
  for (const auto& route : routes_) {
    auto params = match(route, segments);
    if (!params) continue;
    if (route.method == req.method || (req.method == "HEAD" && route.method == "GET")) {
      req.params = std::move(*params);
      return route.handler(req, state_);
    }
    if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) allowed.push_back(route.method);
  }
  if (!allowed.empty()) {
    Reply r = Reply::empty(405);
    r.headers.add("Allow", fmt::format("{}", fmt::join(allowed, ", ")));
    return r;
  }

  for (const auto& f : folders_) {
    if (path == f.prefix || (path.starts_with(f.prefix) && path.substr(f.prefix.size()).starts_with('/'))) {
      return serve_static(req, path.substr(f.prefix.size()), f.folder);
    }
  }
  return Reply::empty(404);
}

Router build_admin_router(WebAdminState state, const std::string& albums_folder) {
  Router router;
  router.add_static_folder("/albums", albums_folder);
  router.attach_state(std::move(state));
  return router;
}

}  // namespace lumivista::web_admin
