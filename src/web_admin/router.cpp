#include "web_admin/router.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/url.hpp"
#include "config/data_dir.hpp"
#include "web_admin/auth.hpp"
#include "web_admin/handlers.hpp"
#include "http_server/static_folder.hpp"

namespace lumivista::web_admin {

namespace fs = std::filesystem;

namespace {

using HandlerFn = Reply (*)(const Request&, const WebAdminState&);
using http_server::serve_static;

Reply help_image_too_large() { return Reply::json(413, {{"ok", false}, {"error", "10MB 이하만 허용됩니다"}}); }

struct RouteRow {
  std::string_view method;
  std::string_view pattern;
  // Null while the route's handler is not written: the path then answers
  // as an unknown one.
  HandlerFn handler;
  BodyKind body = BodyKind::None;
  size_t limit = kBodyLimit;
  Router::TooLarge too_large = nullptr;
};

// The whole surface of the site. Adding a handler is filling in its row.
const RouteRow kRoutes[] = {
    {"GET", "/", login_page},
    {"POST", "/api/auth", login_with_pin, BodyKind::Json},
    {"GET", "/admin", admin_page},
    {"GET", "/admin/printers", admin_printers_page},
    {"GET", "/admin/kiosk", admin_kiosk_page},
    {"GET", "/api/kiosk/album-location", get_kiosk_album_location},
    {"POST", "/api/kiosk/album-location", set_kiosk_album_location, BodyKind::Json},
    {"GET", "/api/kiosk/stores", list_public_stores},
    {"GET", "/api/settings", get_settings},
    {"POST", "/api/settings", save_display_settings, BodyKind::Json},
    {"GET", "/api/status", get_device_status},
    {"POST", "/api/device/request-setup", request_store_setup},
    {"GET", "/api/device/setup-status", poll_setup_status},
    {"POST", "/api/albums/sync", sync_albums},
    {"GET", "/api/albums/server", list_store_albums},
    {"GET", "/api/albums", list_local_albums},
    {"POST", "/api/restart", restart_program},
    {"POST", "/api/display/pause", pause_display},
    {"POST", "/api/display/resume", resume_display},
    {"GET", "/api/display/status", get_display_status},
    {"GET", "/api/printers", list_printers},
    {"POST", "/api/printers", create_printer_profile, BodyKind::Raw},
    {"PUT", "/api/printers/{id}", update_printer_profile, BodyKind::Raw},
    {"DELETE", "/api/printers/{id}", delete_printer_profile},
    {"POST", "/api/printers/{id}/toggle", toggle_printer_profile},
    {"POST", "/api/printers/{id}/test", test_printer_profile},
    {"GET", "/api/windows-printers", list_windows_printers},
    {"GET", "/admin/help-images", admin_help_images_page},
    {"GET", "/api/help-image", get_help_image},
    {"DELETE", "/api/help-image", delete_help_image},
    {"POST", "/api/help-image/upload", upload_help_image, BodyKind::Raw, kHelpImageLimit, help_image_too_large},
    {"GET", "/settings", settings_page},
    {"GET", "/api/push-config", get_push_config},
    {"POST", "/api/push-config", save_push_config, BodyKind::Json},
    {"POST", "/api/operator/set-printer", set_operator_printer, BodyKind::Json},
    {"GET", "/api/processes", list_processes},
    {"POST", "/api/processes/{name}/stop", stop_process},
    {"POST", "/api/processes/{name}/restart", restart_process},
    {"POST", "/api/system/shutdown", shutdown_system},
    {"POST", "/api/system/restart-os", restart_system},
    {"POST", "/api/system/exit-app", exit_app},
    {"GET", "/kiosk", kiosk_page},
    {"GET", "/kiosk/qrcode.js", kiosk_qr_script},
    {"GET", "/api/kiosk/styles", list_kiosk_styles},
    {"GET", "/api/kiosk/config", get_kiosk_config},
    {"POST", "/api/kiosk/capture", kiosk_capture, BodyKind::Multipart},
    {"POST", "/api/kiosk/ticket", print_kiosk_ticket, BodyKind::Multipart},
    {"POST", "/api/kiosk/reprint", kiosk_reprint, BodyKind::Json},
    {"GET", "/api/kiosk/queue", get_kiosk_queue},
    {"GET", "/api/kiosk/queue/sse", stream_kiosk_queue},
};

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

void Router::add_route(std::string method, std::string pattern, Handler handler, BodyKind body, size_t body_limit,
                       TooLarge too_large) {
  Route r{std::move(method), {}, std::move(handler), body, body_limit, too_large};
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
      auto value = url::percent_decode_strict(path[i]);
      if (path[i].empty() || !value) return std::nullopt;
      params[seg.substr(1, seg.size() - 2)] = std::move(*value);
    } else if (seg != path[i]) {
      return std::nullopt;
    }
  }
  return params;
}

std::optional<Reply> Router::gate(const Request& req) const {
  // A page served from anywhere else must not drive the kiosk through the
  // operator's browser: its requests carry its own origin.
  if (!req.is_read()) {
    const std::string* origin = req.headers.find("Origin");
    if (origin && *origin != "http://" + req.headers.value("Host")) {
      log::warn(kWebAdminLog, "다른 출처의 요청 거부: {} {}", loggable(*origin), loggable(req.path()));
      return Reply::empty(403);
    }
  }
  if (!needs_token(req)) return std::nullopt;
  auto token = request_token(req);
  if (token && state_.tokens && state_.tokens->check(*token)) return std::nullopt;
  log::warn(kWebAdminLog, "인증 실패: {}", loggable(req.path()));
  return Reply::empty(401);
}

Reply Router::run(const Route& route, Request& req) const {
  auto too_large = [&] { return route.too_large ? route.too_large() : Reply::text(413, std::string(kTooLargeText)); };
  switch (route.body) {
    case BodyKind::None:
      break;
    case BodyKind::Json: {
      if (!is_json_content_type(req.headers.value("Content-Type"))) return Reply::text(415, std::string(kNotJsonText));
      auto body = read_body(req, route.body_limit);
      if (body.outcome == BodyRead::Outcome::TooLarge) return too_large();
      if (body.outcome == BodyRead::Outcome::Failed) {
        return Reply::text(400, fmt::format("{}{}", kBufferFailedPrefix, body.error));
      }
      auto doc = parse_json_document(body.bytes);
      if (!doc) return Reply::text(400, fmt::format("{}{}", kBadJsonPrefix, doc.error().to_string()));
      req.json = std::move(*doc);
      req.body = std::move(body.bytes);
      break;
    }
    case BodyKind::Raw: {
      auto body = read_body(req, route.body_limit);
      if (body.outcome == BodyRead::Outcome::TooLarge) return too_large();
      if (body.outcome == BodyRead::Outcome::Failed) {
        return Reply::text(400, fmt::format("{}{}", kBufferFailedPrefix, body.error));
      }
      req.body = std::move(body.bytes);
      break;
    }
    case BodyKind::Multipart:
      if (!multipart_boundary(req.headers.value("Content-Type"))) return Reply::text(400, std::string(kBadBoundaryText));
      break;
  }
  return route.handler(req, state_);
}

Reply Router::handle(Request& req) const {
  if (auto refused = gate(req)) return std::move(*refused);

  std::string_view path = req.path();
  auto segments = split_path(path);
  std::vector<std::string> allowed;
  for (const auto& route : routes_) {
    auto params = match(route, segments);
    if (!params) continue;
    if (route.method == req.method || (req.method == "HEAD" && route.method == "GET")) {
      req.params = std::move(*params);
      return run(route, req);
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

fs::path help_images_dir() {
  fs::path dir = data_dir() / "help_images";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

Router build_admin_router(WebAdminState state, const std::string& albums_folder) {
  Router router;
  for (const auto& row : kRoutes) {
    if (!row.handler) continue;
    router.add_route(std::string(row.method), std::string(row.pattern), row.handler, row.body, row.limit,
                     row.too_large);
  }
  router.add_static_folder("/albums", albums_folder);
  router.add_static_folder("/help-images", help_images_dir());
  router.attach_state(std::move(state));
  return router;
}

}  // namespace lumivista::web_admin
