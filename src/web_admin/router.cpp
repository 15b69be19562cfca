/*
 * Turns a table of endpoints into routes and decides, from the head of a request, what answers it
 * and on which thread. plan() runs the origin and token gate first, then walks the routes in the
 * order they were added, then the static folders, and returns either a ready answer or a handler.
 * A route's handler goes through run(), which loads the body into the request and passes it on
 * with the shared state. These handlers keep the router's address and references into its lists,
 * so routes, folders and state must be in place before the first plan(), and the router must
 * neither move nor go away while a handler is alive.
 */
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

// A row's handler and where it runs: on the event loop only when it never
// waits (no peer request, no child process, no PBKDF2, no file lock, no
// lock another thread holds across a wait); marked as waiting on a peer
// when it sends a request to a remote service and waits for the answer.
struct RowHandler {
  // Implicit: a row naming a plain handler runs it on the pool.
  constexpr RowHandler(HandlerFn f, Runs runs = Runs::OnPool) : fn(f), runs(runs) {}
  HandlerFn fn;
  Runs runs;
};
constexpr RowHandler on_loop(HandlerFn f) { return RowHandler(f, Runs::OnLoop); }
constexpr RowHandler waits_on_peer(HandlerFn f) { return RowHandler(f, Runs::WaitsOnPeer); }

Reply help_image_too_large() { return Reply::json(413, {{"ok", false}, {"error", "10MB 이하만 허용됩니다"}}); }

struct RouteRow {
  std::string_view method;
  std::string_view pattern;
  // Null while the route's handler is not written: the path then answers
  // as an unknown one. A row not marked otherwise runs on the pool.
  RowHandler handler;
  // The defaults let a row end after its handler. The columns are filled by position, so a row
  // with its own limit must also name its body kind.
  BodyKind body = BodyKind::None;
  size_t limit = kBodyLimit;
  // Null selects the shared plain-text 413 of too_large_reply().
  Router::TooLarge too_large = nullptr;
};

// The whole surface of the site. Adding a handler is filling in its row.
const RouteRow kRoutes[] = {
    {"GET", "/", on_loop(login_page)},
    {"POST", "/api/auth", login_with_pin, BodyKind::Json},
    {"GET", "/admin", on_loop(admin_page)},
    {"GET", "/admin/printers", on_loop(admin_printers_page)},
    {"GET", "/admin/kiosk", on_loop(admin_kiosk_page)},
    {"GET", "/api/kiosk/album-location", get_kiosk_album_location},
    {"POST", "/api/kiosk/album-location", set_kiosk_album_location, BodyKind::Json},
    {"GET", "/api/kiosk/stores", waits_on_peer(list_public_stores)},
    {"GET", "/api/settings", get_settings},
    {"POST", "/api/settings", save_display_settings, BodyKind::Json},
    {"GET", "/api/status", get_device_status},
    {"POST", "/api/device/request-setup", waits_on_peer(request_store_setup)},
    {"GET", "/api/device/setup-status", waits_on_peer(poll_setup_status)},
    {"POST", "/api/albums/sync", waits_on_peer(sync_albums)},
    {"GET", "/api/albums/server", waits_on_peer(list_store_albums)},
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
    {"GET", "/admin/help-images", on_loop(admin_help_images_page)},
    {"GET", "/api/help-image", get_help_image},
    {"DELETE", "/api/help-image", delete_help_image},
    {"POST", "/api/help-image/upload", upload_help_image, BodyKind::Raw, kHelpImageLimit, help_image_too_large},
    {"GET", "/settings", on_loop(settings_page)},
    {"GET", "/api/push-config", get_push_config},
    {"POST", "/api/push-config", waits_on_peer(save_push_config), BodyKind::Json},
    {"POST", "/api/operator/set-printer", set_operator_printer, BodyKind::Json},
    {"GET", "/api/processes", list_processes},
    {"POST", "/api/processes/{name}/stop", stop_process},
    {"POST", "/api/processes/{name}/restart", restart_process},
    {"POST", "/api/system/shutdown", shutdown_system},
    {"POST", "/api/system/restart-os", restart_system},
    {"POST", "/api/system/exit-app", exit_app},
    {"GET", "/kiosk", on_loop(kiosk_page)},
    {"GET", "/kiosk/qrcode.js", on_loop(kiosk_qr_script)},
    {"GET", "/api/kiosk/styles", waits_on_peer(list_kiosk_styles)},
    {"GET", "/api/kiosk/config", waits_on_peer(get_kiosk_config)},
    {"POST", "/api/kiosk/capture", waits_on_peer(kiosk_capture), BodyKind::Multipart},
    {"POST", "/api/kiosk/ticket", print_kiosk_ticket, BodyKind::Multipart},
    {"POST", "/api/kiosk/reprint", waits_on_peer(kiosk_reprint), BodyKind::Json},
    {"GET", "/api/kiosk/queue", on_loop(get_kiosk_queue)},
    {"GET", "/api/kiosk/queue/sse", on_loop(stream_kiosk_queue)},
};

// Splits without decoding, and the pieces are views into the caller's text, which must outlive
// them. "/api/albums" gives "api" and "albums"; "/" gives one empty segment; "/api/albums/" gives
// a third, empty one, so a trailing slash makes a different path. Text that does not start with
// '/' gives no segments.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    // Without a further slash the count is npos and substr takes the whole rest, so the last
    // segment is stored before the loop ends.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

void Router::add_route(std::string method, std::string pattern, Handler handler, BodyKind body, size_t body_limit,
                       TooLarge too_large, Runs runs) {
  Route r{std::move(method), {}, std::move(handler), body, body_limit, too_large, runs};
  for (auto s : split_path(pattern)) r.segments.emplace_back(s);
  routes_.push_back(std::move(r));
}

void Router::add_static_folder(std::string prefix, fs::path folder) {
  // The folder object is held by pointer and so keeps its address when the list grows.
  folders_.push_back({std::move(prefix), std::make_unique<http_server::StaticFolder>(std::move(folder))});
}

// Compares segment by segment and returns the decoded parameters, or nothing on the first
// difference. Since the path was split while still encoded, an escaped slash stays inside its
// segment: "/api/printers/a%2Fb" can give the id "a/b" without becoming a longer path.
std::optional<PathParams> Router::match(const Route& route, const std::vector<std::string_view>& path) {
  if (route.segments.size() != path.size()) return std::nullopt;
  PathParams params;
  for (size_t i = 0; i < path.size(); ++i) {
    const std::string& seg = route.segments[i];
    // The size test makes a bare "{}" a literal segment, as it has no name to store under.
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      auto value = url::percent_decode_strict(path[i]);
      // An empty or undecodable value counts as no match, not as an error, so the search goes on
      // with the next route.
      if (path[i].empty() || !value) return std::nullopt;
      params[seg.substr(1, seg.size() - 2)] = std::move(*value);
    } else if (seg != path[i]) {
      // Literal segments are compared in their raw form: "%61pi" does not match "api".
      return std::nullopt;
    }
  }
  return params;
}

// An empty result lets the request pass; a reply ends it.
std::optional<Reply> Router::gate(const Request& req) const {
  // A page served from anywhere else must not drive the kiosk through the
  // operator's browser: its requests carry its own origin.
  if (!req.is_read()) {
    const std::string* origin = req.headers.find("Origin");
    if (origin && *origin != "http://" + req.headers.value("Host")) {
      log::warn(kWebAdminLog, "다른 출처의 요청 거부: {} {}", *origin, req.path());
      return Reply::empty(403);
    }
  }
  if (!needs_token(req)) return std::nullopt;
  auto token = request_token(req);
  // A missing token, a null token set and a failed check all fall through to the same 401.
  if (token && state_.tokens && state_.tokens->check(*token)) return std::nullopt;
  log::warn(kWebAdminLog, "인증 실패: {}", req.path());
  return Reply::empty(401);
}

namespace {

Reply too_large_reply(Router::TooLarge too_large) {
  return too_large ? too_large() : Reply::text(413, std::string(kTooLargeText));
}

}  // namespace

// Looks at headers alone, so plan() can refuse a request before its body is read.
std::optional<Reply> Router::check_head(const Route& route, const Request& req) {
  switch (route.body) {
    case BodyKind::Json:
      if (!is_json_content_type(req.headers.value("Content-Type"))) return Reply::text(415, std::string(kNotJsonText));
      break;
    case BodyKind::Multipart:
      // Only the presence of a boundary is tested here; the parsed value is dropped.
      if (!multipart_boundary(req.headers.value("Content-Type"))) return Reply::text(400, std::string(kBadBoundaryText));
      break;
    case BodyKind::None:
    case BodyKind::Raw:
      break;
  }
  return std::nullopt;
}

Reply Router::run(const Route& route, Request& req) const {
  auto too_large = [&] { return too_large_reply(route.too_large); };
  if (auto refused = check_head(route, req)) return std::move(*refused);
  switch (route.body) {
    case BodyKind::None:
      break;
    case BodyKind::Json: {
      auto body = read_body(req, route.body_limit);
      // An oversized body is told apart from a failed read: the first gets the route's 413, the
      // second a 400 with the reader's reason.
      if (body.outcome == BodyRead::Outcome::TooLarge) return too_large();
      if (body.outcome == BodyRead::Outcome::Failed) {
        return Reply::text(400, fmt::format("{}{}", kBufferFailedPrefix, body.error));
      }
      auto doc = parse_json_document(body.bytes);
      if (!doc) return Reply::text(400, fmt::format("{}{}", kBadJsonPrefix, doc.error().to_string()));
      // The handler gets both forms, the parsed document and the text it came from.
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
    // The body is left unread, because a MultipartReader takes it from the request itself.
    case BodyKind::Multipart:
      break;
  }
  // The state is looked up at call time, which is why it can be attached after the routes are
  // added.
  return route.handler(req, state_);
}

Reply Router::handle(Request& req) const {
  auto p = plan(req);
  // A plan with an answer has no handler set, so the answer must be tested first. The handler then
  // needs this same request, as plan() stored the path parameters in it.
  if (p.answer) return std::move(*p.answer);
  return p.handler(req);
}

http_server::Plan Router::plan(Request& req) const {
  http_server::Plan p;
  // The gate comes before any matching, so a request it refuses gets the same answer whether or
  // not its path exists.
  if (auto refused = gate(req)) {
    p.answer = std::move(*refused);
    return p;
  }

  std::string_view path = req.path();
  auto segments = split_path(path);
  std::vector<std::string> allowed;
  for (const auto& route : routes_) {
    auto params = match(route, segments);
    if (!params) continue;
    // The first route that fits both path and method wins, so the order of adding decides between
    // overlapping patterns.
    if (route.method == req.method || (req.method == "HEAD" && route.method == "GET")) {
      req.params = std::move(*params);
      if (auto refused = check_head(route, req)) {
        p.answer = std::move(*refused);
        return p;
      }
      p.handler = [this, &route](Request& r) { return run(route, r); };
      p.on_loop = route.runs == Runs::OnLoop;
      // With both flags false the handler runs on the pool without the caps for peer waits.
      p.waits_on_peer = route.runs == Runs::WaitsOnPeer;
      if (route.body != BodyKind::None) p.body_cap = route.body_limit;
      // JSON and raw bodies over the cap get the route's own answer; a
      // multipart handler meets a failed read where the cap falls.
      if (route.body == BodyKind::Json || route.body == BodyKind::Raw) {
        // Copies the function pointer, so this callback does not depend on the route list.
        p.too_large = [too_large = route.too_large] { return too_large_reply(too_large); };
      }
      return p;
    }
    // Reached when the path fits but the method does not. Each method is listed once, even if
    // several patterns fit: GET on "/api/printers/7" collects PUT and DELETE.
    if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) allowed.push_back(route.method);
  }
  // A path known to the route table ends here and never reaches the static folders.
  if (!allowed.empty()) {
    Reply r = Reply::empty(405);
    r.headers.add("Allow", fmt::format("{}", fmt::join(allowed, ", ")));
    p.answer = std::move(r);
    return p;
  }

  for (const auto& f : folders_) {
    // The prefix must end at a segment border: "/albums" and "/albums/a.jpg" fit, "/albums2" does
    // not.
    if (path == f.prefix || (path.starts_with(f.prefix) && path.substr(f.prefix.size()).starts_with('/'))) {
      // Opening a file of the page cache does not wait.
      p.handler = [&f](Request& r) { return f.folder->serve(r, r.path().substr(f.prefix.size())); };
      p.on_loop = true;
      return p;
    }
  }
  p.answer = Reply::empty(404);
  return p;
}

fs::path help_images_dir() {
  fs::path dir = data_dir() / "help_images";
  std::error_code ec;
  // The error-code overload reports a file system failure without throwing, so the path is
  // returned either way.
  fs::create_directories(dir, ec);
  return dir;
}

Router build_admin_router(WebAdminState state, const std::string& albums_folder) {
  Router router;
  for (const auto& row : kRoutes) {
    // A row with a null function is left out here, before an empty handler could be stored and
    // called.
    if (!row.handler.fn) continue;
    router.add_route(std::string(row.method), std::string(row.pattern), row.handler.fn, row.body, row.limit,
                     row.too_large, row.handler.runs);
  }
  router.add_static_folder("/albums", albums_folder);
  router.add_static_folder("/help-images", help_images_dir());
  // Must happen before the router serves: until then the token set is null and the gate refuses
  // every request that needs a token.
  router.attach_state(std::move(state));
  return router;
}

}  // namespace lumivista::web_admin
