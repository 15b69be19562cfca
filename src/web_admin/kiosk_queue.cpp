/*
 * Keeps the kiosk's tickets in memory and offers the newest of them as JSON to open event streams.
 * A change edits the list under mutex_ and drops the cached text; enqueue, set_ticket_label and
 * update_status then notify the event source, whose callback rebuilds the text through
 * snapshot_json. They notify after releasing the lock, because that callback takes the same mutex.
 */
#include "web_admin/kiosk_queue.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_write.hpp"

namespace lumivista::web_admin {

std::string_view ticket_status_name(TicketStatus status) {
  switch (status) {
    case TicketStatus::Waiting: return "waiting";
    case TicketStatus::Processing: return "processing";
    case TicketStatus::Done: return "done";
    case TicketStatus::Failed: return "failed";
  }
  // Reached only by a value outside the four cases.
  return "waiting";
}

// ---- queue

Result<std::shared_ptr<KioskQueue>> KioskQueue::create(KioskQueueOptions options) {
  http::ClientOptions client_options;
  client_options.timeout = options.client_timeout;
  auto client = http::Client::build(client_options);
  if (!client) {
    Error e = std::move(client.error());
    e.add_context(fmt::format("kiosk HTTP 클라이언트 생성 실패: {}", e.to_string()));
    return fail(std::move(e));
  }
  return std::shared_ptr<KioskQueue>(new KioskQueue(std::move(options), std::move(*client)));
}

// The body reads options_, since options has been moved from. Each event is one "data:" line ended
// by a blank line, so the JSON must hold no raw line break; the keep-alive piece is a comment that
// event-stream clients ignore.
KioskQueue::KioskQueue(KioskQueueOptions options, http::Client client)
    : options_(std::move(options)), client_(std::move(client)) {
  // Each open stream keeps the queue alive, so the source never outlives it
  // while a stream asks it for a piece.
  events_ = std::make_shared<http_server::PushSource>(
      [this] { return "data: " + snapshot_json() + "\n\n"; }, options_.keep_alive, ":\n\n",
      http_server::StreamCaps{options_.max_streams, options_.max_streams_per_address});
}

uint32_t KioskQueue::enqueue(std::string style_id, std::string style_name, std::string session_id) {
  // Taken before the lock, so of two calls at once the higher number may enter the list first:
  // list order is not strictly number order.
  uint32_t number = next_.fetch_add(1);
  {
    std::lock_guard l(mutex_);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(options_.clock->now().time_since_epoch()).count();
    Ticket t;
    t.ticket = number;
    t.session_id = std::move(session_id);
    t.style_id = std::move(style_id);
    t.style_name = std::move(style_name);
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
    t.created_at = secs > 0 ? static_cast<uint64_t>(secs) : 0;
    tickets_.push_back(std::move(t));
    snapshot_json_.reset();
    while (tickets_.size() > kMaxTickets) {
      // Finished tickets go first; without one, the oldest goes.
      auto finished = std::find_if(tickets_.begin(), tickets_.end(), [](const Ticket& x) { return !x.is_open(); });
      // An open ticket dropped here keeps its number with the caller; later updates for it find
      // nothing and change nothing.
      tickets_.erase(finished != tickets_.end() ? finished : tickets_.begin());
    }
  }
  events_->notify();
  return number;
}

void KioskQueue::set_ticket_label(uint32_t ticket, std::string label) {
  {
    std::lock_guard l(mutex_);
    auto it = std::find_if(tickets_.begin(), tickets_.end(), [&](const Ticket& t) { return t.ticket == ticket; });
    if (it != tickets_.end()) it->ticket_label = std::move(label);
    snapshot_json_.reset();
  }
  events_->notify();
}

void KioskQueue::update_status(uint32_t ticket, TicketStatus status, std::optional<std::string> error) {
  {
    std::lock_guard l(mutex_);
    auto it = std::find_if(tickets_.begin(), tickets_.end(), [&](const Ticket& t) { return t.ticket == ticket; });
    if (it != tickets_.end()) {
      it->status = status;
      // Replaced even by none, so a new status without an error clears the old one.
      it->error = std::move(error);
    }
    snapshot_json_.reset();
  }
  events_->notify();
}

// Does not notify: the URL is in the next JSON built, and a later change such as update_status
// wakes the streams.
void KioskQueue::set_image_url(uint32_t ticket, std::string url) {
  std::lock_guard l(mutex_);
  auto it = std::find_if(tickets_.begin(), tickets_.end(), [&](const Ticket& t) { return t.ticket == ticket; });
  if (it != tickets_.end()) it->image_url = std::move(url);
  snapshot_json_.reset();
}

std::vector<Ticket> KioskQueue::snapshot() const {
  std::lock_guard l(mutex_);
  return newest_locked();
}

// The caller must hold mutex_. Newest first: with a kSnapshotSize of 3, tickets added as 1 to 5
// give 5, 4, 3.
std::vector<Ticket> KioskQueue::newest_locked() const {
  size_t n = std::min(kSnapshotSize, tickets_.size());
  return std::vector<Ticket>(tickets_.rbegin(), tickets_.rbegin() + static_cast<std::ptrdiff_t>(n));
}

std::string KioskQueue::snapshot_json() const {
  std::lock_guard l(mutex_);
  if (!snapshot_json_) snapshot_json_ = serialize_tickets_json(newest_locked());
  // A copy, as another thread may reset the cache once the lock is gone.
  return *snapshot_json_;
}

// Compares numbers, not positions: with 4, 6 and 9 open, ticket 7 has 2 ahead. The ticket itself
// need not be in the list.
size_t KioskQueue::count_ahead(uint32_t ticket) const {
  std::lock_guard l(mutex_);
  return static_cast<size_t>(std::count_if(tickets_.begin(), tickets_.end(),
                                           [&](const Ticket& t) { return t.is_open() && t.ticket < ticket; }));
}

bool KioskQueue::has_image_url(std::string_view url) const {
  std::lock_guard l(mutex_);
  // A ticket without a URL matches nothing, not even an empty one.
  return std::any_of(tickets_.begin(), tickets_.end(), [&](const Ticket& t) { return t.image_url == url; });
}

// ---- JSON

namespace {

// Unset optional fields are left out, not written as null. With ordered_json the keys keep the
// order below; plain json sorts them.
template <class J>
J ticket_object(const Ticket& t) {
  J o = J::object();
  o["ticket"] = t.ticket;
  if (t.ticket_label) o["ticket_label"] = *t.ticket_label;
  o["session_id"] = t.session_id;
  o["style_id"] = t.style_id;
  o["style_name"] = t.style_name;
  o["status"] = std::string(ticket_status_name(t.status));
  o["created_at"] = t.created_at;
  if (t.image_url) o["image_url"] = *t.image_url;
  if (t.error) o["error"] = *t.error;
  return o;
}

template <class J>
J tickets_array(const std::vector<Ticket>& tickets) {
  J a = J::array();
  for (const auto& t : tickets) a.push_back(ticket_object<J>(t));
  return a;
}

}  // namespace

std::string serialize_tickets_json(const std::vector<Ticket>& tickets) {
  return json_write::compact(tickets_array<nlohmann::ordered_json>(tickets));
}

nlohmann::json tickets_json_value(const std::vector<Ticket>& tickets) {
  return tickets_array<nlohmann::json>(tickets);
}

}  // namespace lumivista::web_admin
