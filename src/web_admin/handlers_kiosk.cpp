#include <algorithm>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "config/display_settings.hpp"
#include "web_admin/bundle_config.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/kiosk_queue.hpp"
#include "web_admin/peers.hpp"
#include "web_admin/print_job.hpp"
#include "web_admin/request_readers.hpp"
#include "web_admin/style_client.hpp"
#include "web_admin/style_job.hpp"

namespace lumivista::web_admin {

namespace {

// The named fields of a kiosk form; the router has checked the boundary.
// Fields are read one after another and the last of a repeated one counts; a
// field whose data cannot be read is none, and a broken form keeps what was
// read before.
std::map<std::string, std::optional<std::string>> read_form_fields(const Request& req,
                                                                   std::initializer_list<std::string_view> names) {
  std::map<std::string, std::optional<std::string>> fields;
  MultipartReader form(req, multipart_boundary(req.headers.value("Content-Type")).value_or(""));
  for (;;) {
    auto part = form.next_part();
    if (!part || !*part) break;
    const std::string& name = (*part)->name;
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    auto data = form.read_data();
    fields[name] = data ? std::optional<std::string>(std::move(*data)) : std::nullopt;
    if (!data) break;
  }
  return fields;
}

}  // namespace

Reply get_kiosk_queue(const Request&, const WebAdminState& state) {
  return Reply::json(200, tickets_json_value(state.kiosk_queue->snapshot()));
}

Reply stream_kiosk_queue(const Request& req, const WebAdminState& state) {
  // The first event, then the list again after every change, with a
  // keep-alive comment in each silence; the server's loop sends them all.
  auto stream = http_server::PushBody::open(state.kiosk_queue->events(), req.remote_addr);
  if (!stream) return Reply::empty(503);
  stream->keep = state.kiosk_queue;
  Reply reply;
  reply.headers.add("Content-Type", "text/event-stream");
  reply.headers.add("Cache-Control", "no-cache");
  reply.push = std::move(stream);
  return reply;
}

Reply print_kiosk_ticket(const Request& req, const WebAdminState&) {
  auto fields = read_form_fields(req, {"image", "ticket_num"});
  const auto& image = fields["image"];
  uint32_t ticket = parse_ticket_number(fields["ticket_num"].value_or(""));
  if (!image) return Reply::json(200, {{"error", "이미지 없음"}, {"ok", false}});
  auto job = enqueue_print_job(fmt::format("ticket-{}", ticket), *image, "narrow");
  if (!job) {
    log::warn(kWebAdminLog, "[kiosk] 번호표 인쇄 큐 실패: {}", job.error().to_string());
    return Reply::json(200, {{"error", job.error().to_string()}, {"ok", false}});
  }
  log::info(kWebAdminLog, "[kiosk] 번호표 {} 인쇄 큐 등록: {}", ticket, *job);
  return Reply::json(200, {{"job_id", *job}, {"ok", true}});
}

// Settings that could not be read for the moment are answered as a full
// budget is (503): their defaults are not the kiosk's device and store.
Reply get_kiosk_config(const Request&, const WebAdminState& state) {
  const auto loaded = DisplaySettings::try_load();
  if (!loaded) return Reply::empty(503);
  const DisplaySettings& settings = *loaded;
  auto bundle = fetch_bundle_config(state.peers->caricature, settings);
  size_t enabled = bundle ? static_cast<size_t>(std::count_if(bundle->styles.begin(), bundle->styles.end(),
                                                              [](const BundleStyle& s) { return s.enabled; }))
                          : 0;
  // The kiosk page's style cards fall back to the central server's mobile
  // page, so it needs the address this server uses for the central server.
  return Reply::json(200, {{"central_base_url", state.peers->central.base_url},
                           {"device_id", settings.device_id},
                           {"location", settings.location},
                           {"multi_style_mode", enabled > 0},
                           {"style_count", enabled}});
}

Reply get_kiosk_album_location(const Request&, const WebAdminState& state) {
  const auto loaded = DisplaySettings::try_load();
  if (!loaded) return Reply::empty(503);
  const DisplaySettings& settings = *loaded;
  // The kiosk administration page opens the bundle settings from the
  // browser, so it needs the two services' addresses this server uses.
  return Reply::json(200, {{"caricature_base_url", state.peers->caricature.base_url},
                           {"central_base_url", state.peers->central.base_url},
                           {"kiosk_album_location", settings.kiosk_album_location},
                           {"location", settings.location}});
}

Reply set_kiosk_album_location(const Request& req, const WebAdminState&) {
  std::string location(text::trim(req.json ? json_string(*req.json, "location").value_or("") : ""));
  auto saved = DisplaySettings::update([&](DisplaySettings& s) { s.kiosk_album_location = location; });
  if (!saved) return settings_save_failure(saved.error());
  log::info(kWebAdminLog, "[kiosk] 앨범 매장 지정: {}", location);
  return Reply::json(200, {{"location", location}, {"ok", true}});
}

Reply list_kiosk_styles(const Request&, const WebAdminState& state) {
  // Not the built-in list for settings or a key that could not be read now.
  auto list = kiosk_style_list(state.peers->style, state.peers->central);
  if (!list) return Reply::empty(503);
  return Reply::json(200, *list);
}

namespace {

// The longest texts a capture may send: each goes into a ticket, and with it
// into every event of the queue's stream, and into the log.
constexpr size_t kMaxCaptureNameBytes = 256;
constexpr size_t kMaxPromptVarsBytes = 4096;

bool capture_fields_fit(std::map<std::string, std::optional<std::string>>& fields) {
  for (const char* name : {"style_id", "style_name", "mode"}) {
    if (fields[name].value_or("").size() > kMaxCaptureNameBytes) return false;
  }
  return fields["prompt_vars"].value_or("").size() <= kMaxPromptVarsBytes;
}

// Paper types a reprint may ask for at once.
constexpr size_t kMaxReprintTypes = 4;
constexpr uint64_t kMaxReprintBytes = 20ull << 20;

std::optional<std::string> origin_of(const std::string& base) {
  auto u = url::parse(base);
  if (!u || !u->is_http()) return std::nullopt;
  return u->origin();
}

// A reprint fetches pictures of our own peers only: the style service's or
// the central server's, or a finished ticket's own address.
std::function<bool(const url::Url&, std::string_view)> reprint_rule(const WebAdminState& state) {
  std::vector<std::optional<std::string>> origins = {origin_of(state.peers->style.options().base_url),
                                                     origin_of(state.peers->central.base_url)};
  auto queue = state.kiosk_queue;
  return [origins, queue](const url::Url& u, std::string_view address) {
    if (std::find(origins.begin(), origins.end(), u.origin()) != origins.end()) return true;
    return queue->has_image_url(address);
  };
}

std::optional<std::string> joined_paper_types(const BundleStyle& style) {
  if (style.paper_types.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(style.paper_types, ","));
}

}  // namespace

Reply kiosk_capture(const Request& req, const WebAdminState& state) {
  auto fields = read_form_fields(req, {"image", "style_id", "style_name", "mode", "prompt_vars"});
  if (!capture_fields_fit(fields)) return Reply::json(200, {{"error", "입력 값이 너무 깁니다"}, {"ok", false}});
  auto& photo = fields["image"];
  if (!photo) return Reply::json(200, {{"error", "이미지 없음"}, {"ok", false}});
  auto text_or = [&](const char* name, std::string_view fallback) {
    std::string value = fields[name].value_or("");
    return value.empty() ? std::string(fallback) : value;
  };
  std::string style_id = text_or("style_id", "cartoon");
  std::string style_name = text_or("style_name", "만화");
  bool fast = fields["mode"].value_or("") == "fast";
  std::optional<std::string> prompt_vars;
  const std::string prompt_text = fields["prompt_vars"].value_or("");
  if (std::string_view trimmed = text::trim(prompt_text); !trimmed.empty() && trimmed != "{}") {
    prompt_vars = std::string(trimmed);
  }

  // The bundle and the reservation of the store the settings give; settings
  // that could not be read for the moment start nothing.
  const auto settings = DisplaySettings::try_load();
  if (!settings) return Reply::empty(503);
  auto bundle = fetch_bundle_config(state.peers->caricature, *settings);
  std::string album_id = bundle ? bundle->album_id : "";
  std::vector<BundleStyle> enabled;
  if (bundle) {
    std::copy_if(bundle->styles.begin(), bundle->styles.end(), std::back_inserter(enabled),
                 [](const BundleStyle& s) { return s.enabled; });
  }

  // 64 random bits, so visitors' result pages cannot be found by counting.
  auto session_id = digest::random_hex(8);
  if (!session_id) return Reply::json(200, {{"error", session_id.error().to_string()}, {"ok", false}});
  std::string session_url = state.peers->central.url("/kiosk/result/" + *session_id);

  auto& queue = *state.kiosk_queue;
  auto job_for = [&](uint32_t ticket, std::string id, std::string name, std::optional<std::string> types) {
    return StyleJob{ticket, *session_id, *photo, std::move(id), std::move(name), album_id, std::move(types), prompt_vars};
  };

  if (fast || enabled.empty()) {
    std::optional<std::string> types;
    if (fast) {
      auto same = std::find_if(enabled.begin(), enabled.end(), [&](const BundleStyle& s) { return s.style_id == style_id; });
      if (same != enabled.end()) types = joined_paper_types(*same);
    }
    auto reserved = reserve_ticket_number(queue, state.peers->style, *settings, *session_id, style_id, style_name);
    if (!reserved) return Reply::empty(503);
    size_t ahead = queue.count_ahead(reserved->ticket);
    state.style_jobs->start(job_for(reserved->ticket, style_id, style_name, std::move(types)));
    return Reply::json(200, {{"multi_style", false},
                             {"ok", true},
                             {"session_url", session_url},
                             {"ticket", reserved->ticket},
                             {"ticket_label", reserved->label},
                             {"waiting", ahead}});
  }

  const BundleStyle& first = enabled.front();
  auto reserved = reserve_ticket_number(queue, state.peers->style, *settings, *session_id, first.style_id,
                                        first.style_name);
  if (!reserved) return Reply::empty(503);
  size_t ahead = queue.count_ahead(reserved->ticket);
  for (size_t i = 0; i < enabled.size(); ++i) {
    const BundleStyle& style = enabled[i];
    uint32_t ticket = reserved->ticket;
    if (i > 0) {
      ticket = queue.enqueue(style.style_id, style.style_name, *session_id);
      queue.set_ticket_label(ticket, reserved->label);
    }
    state.style_jobs->start(job_for(ticket, style.style_id, style.style_name, joined_paper_types(style)));
  }
  return Reply::json(200, {{"multi_style", true},
                           {"ok", true},
                           {"session_id", *session_id},
                           {"session_url", session_url},
                           {"style_count", enabled.size()},
                           {"ticket", reserved->ticket},
                           {"ticket_label", reserved->label},
                           {"waiting", ahead}});
}

Reply kiosk_reprint(const Request& req, const WebAdminState& state) {
  std::string image_url = req.json ? json_string(*req.json, "image_url").value_or("") : "";
  if (image_url.empty()) return Reply::json(200, {{"error", "image_url 없음"}, {"ok", false}});
  std::string paper_type = req.json ? json_string(*req.json, "paper_type").value_or("large") : "large";

  // Each paper type once, and only a few: a request cannot fill the queue.
  std::vector<std::string> types;
  for (auto& type : split_paper_types(paper_type)) {
    if (types.size() == kMaxReprintTypes) break;
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(std::move(type));
  }
  ResultFetch fetch{.timeout = http::Millis(30'000), .max_bytes = kMaxReprintBytes, .allowed = reprint_rule(state)};
  auto prints = queue_result_prints(state.kiosk_queue->client(), 0, image_url, fmt::format("{}", fmt::join(types, ",")),
                                    fetch);
  log::info(kWebAdminLog, "[kiosk] 재인쇄 요청 ({}) {}", paper_type, loggable_url(image_url));
  // "Sent" only for a picture that is in the queue.
  if (prints.queued == 0) return Reply::json(200, {{"error", prints.error}, {"ok", false}});
  return Reply::json(200, {{"ok", true}});
}

}  // namespace lumivista::web_admin
