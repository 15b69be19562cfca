#include "web_admin/handlers_kiosk.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/display_settings.hpp"
#include "web_admin/bundle_config.hpp"
#include "web_admin/kiosk_queue.hpp"
#include "web_admin/peers.hpp"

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

Reply list_kiosk_styles(const Request&, const WebAdminState& state) {
  return Reply::json(200, kiosk_style_list(state.peers->style, state.peers->central));
}

}  // namespace lumivista::web_admin
