#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/display_settings.hpp"
#include "web_admin/bundle_config.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/kiosk_queue.hpp"
#include "web_admin/peers.hpp"
#include "web_admin/print_job.hpp"
#include "web_admin/request_readers.hpp"

namespace lumivista::web_admin {

namespace {

std::string data_event(const KioskQueue& queue) { return "data: " + serialize_tickets_json(queue.snapshot()) + "\n\n"; }

// What an open stream holds: its subscription, and the queue for as long as
// the subscription lives (it is dropped first).
struct OpenStream {
  std::shared_ptr<KioskQueue> queue;
  std::unique_ptr<ChangeNotifier::Subscription> subscription;
  std::string first_event;
};

// The body of one event stream: the first event, then one per change, and a
// keep-alive comment after each silence of the keep-alive interval.
bool kiosk_queue_event_stream(OpenStream& stream, ReplySink& sink) {
  const auto keep_alive = stream.queue->options().keep_alive;
  if (!sink.write(stream.first_event)) return false;
  auto deadline = std::chrono::steady_clock::now() + keep_alive;
  for (;;) {
    switch (stream.subscription->wait_until(deadline)) {
      case ChangeNotifier::Event::Changed:
        // The state now, not at the moment of the change.
        if (!sink.write(data_event(*stream.queue))) return false;
        break;
      case ChangeNotifier::Event::Lagged:
        continue;  // the notifications still held follow
      case ChangeNotifier::Event::TimedOut:
        if (!sink.write(":\n\n")) return false;
        break;
      case ChangeNotifier::Event::Closed:
        return true;
    }
    deadline = std::chrono::steady_clock::now() + keep_alive;
  }
}

}  // namespace

Reply get_kiosk_queue(const Request&, const WebAdminState& state) {
  return Reply::json(200, tickets_json_value(state.kiosk_queue->snapshot()));
}

Reply stream_kiosk_queue(const Request&, const WebAdminState& state) {
  auto& queue = state.kiosk_queue;
  // Subscribed before the snapshot, so no change in between is lost.
  auto subscription = queue->notifier().subscribe(queue->options().max_streams);
  if (!subscription) return Reply::empty(503);
  auto stream = std::make_shared<OpenStream>(OpenStream{queue, std::move(subscription), data_event(*queue)});
  Reply reply;
  reply.headers.add("Content-Type", "text/event-stream");
  reply.headers.add("Cache-Control", "no-cache");
  reply.stream = std::make_shared<ReplyStream>();
  reply.stream->produce = [stream](ReplySink& sink) { return kiosk_queue_event_stream(*stream, sink); };
  return reply;
}

Reply print_kiosk_ticket(const Request& req, const WebAdminState&) {
  // The router has checked the boundary. Fields are read one after another;
  // the last of a repeated one counts, and a broken form keeps what was read.
  MultipartReader form(req, multipart_boundary(req.headers.value("Content-Type")).value_or(""));
  std::optional<std::string> image;
  uint32_t ticket = 0;
  for (;;) {
    auto part = form.next_part();
    if (!part || !*part) break;
    if ((*part)->name == "image") {
      auto data = form.read_data();
      image = data ? std::optional<std::string>(std::move(*data)) : std::nullopt;
      if (!data) break;
    } else if ((*part)->name == "ticket_num") {
      auto data = form.read_data();
      ticket = data ? parse_ticket_number(*data) : 0;
      if (!data) break;
    }
  }
  if (!image) return Reply::json(200, {{"error", "이미지 없음"}, {"ok", false}});
  auto job = enqueue_print_job(fmt::format("ticket-{}", ticket), *image, "narrow");
  if (!job) {
    log::warn(kWebAdminLog, "[kiosk] 번호표 인쇄 큐 실패: {}", job.error().to_string());
    return Reply::json(200, {{"error", job.error().to_string()}, {"ok", false}});
  }
  log::info(kWebAdminLog, "[kiosk] 번호표 {} 인쇄 큐 등록: {}", ticket, *job);
  return Reply::json(200, {{"job_id", *job}, {"ok", true}});
}

Reply get_kiosk_config(const Request&, const WebAdminState& state) {
  DisplaySettings settings = DisplaySettings::load();
  auto bundle = fetch_bundle_config(state.peers->caricature);
  size_t enabled = bundle ? static_cast<size_t>(std::count_if(bundle->styles.begin(), bundle->styles.end(),
                                                              [](const BundleStyle& s) { return s.enabled; }))
                          : 0;
  return Reply::json(200, {{"device_id", settings.device_id},
                           {"location", settings.location},
                           {"multi_style_mode", enabled > 0},
                           {"style_count", enabled}});
}

Reply get_kiosk_album_location(const Request&, const WebAdminState&) {
  DisplaySettings settings = DisplaySettings::load();
  return Reply::json(200, {{"kiosk_album_location", settings.kiosk_album_location}, {"location", settings.location}});
}

Reply set_kiosk_album_location(const Request& req, const WebAdminState&) {
  std::string location(text::trim(req.json ? json_string(*req.json, "location").value_or("") : ""));
  DisplaySettings settings = DisplaySettings::load();
  settings.kiosk_album_location = location;
  if (auto saved = DisplaySettings::save(settings); !saved) {
    return Reply::json(200, {{"error", saved.error().to_string()}, {"ok", false}});
  }
  log::info(kWebAdminLog, "[kiosk] 앨범 매장 지정: {}", location);
  return Reply::json(200, {{"location", location}, {"ok", true}});
}

Reply list_kiosk_styles(const Request&, const WebAdminState& state) {
  return Reply::json(200, kiosk_style_list(state.peers->style, state.peers->central));
}

}  // namespace lumivista::web_admin
