#include "http_server/push_stream.hpp"

#include "platform/net.hpp"

namespace lumivista::http_server {

PushSource::PushSource(std::function<std::string()> current, std::chrono::milliseconds idle, std::string idle_text,
                       StreamCaps caps)
    : current_(std::move(current)),
      idle_(idle),
      idle_text_(std::make_shared<const std::string>(std::move(idle_text))),
      slots_({caps.max_streams, caps.max_per_address}, Places::WhenFull::DisplaceOldest) {}

void PushSource::notify() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  // Called under the lock, so once unlisten() returns its listener is
  // never called again.
  std::lock_guard l(listeners_mutex_);
  for (const auto& [id, f] : listeners_) f();
}

std::pair<uint64_t, PushSource::Text> PushSource::current() {
  std::lock_guard l(text_mutex_);
  // Read before the text is made: a change meanwhile shows as a newer
  // generation, and its streams get the text once more.
  uint64_t now = generation();
  if (text_generation_ != now || !text_) {
    text_ = std::make_shared<const std::string>(current_());
    text_generation_ = now;
  }
  return {text_generation_, text_};
}

std::shared_ptr<PushSource::Slot> PushSource::open(std::string_view address) {
  return slots_.take(platform::parse_ipv4(address).value_or(0));
}

size_t PushSource::open_streams() const { return slots_.taken(); }

uint64_t PushSource::listen(std::function<void()> on_change) {
  std::lock_guard l(listeners_mutex_);
  uint64_t id = next_listener_++;
  listeners_.emplace(id, std::move(on_change));
  return id;
}

void PushSource::unlisten(uint64_t id) {
  std::lock_guard l(listeners_mutex_);
  listeners_.erase(id);
}

std::optional<PushBody> PushBody::open(const std::shared_ptr<PushSource>& source, std::string_view address) {
  auto slot = source->open(address);
  if (!slot) return std::nullopt;
  auto [generation, text] = source->current();
  return PushBody{source, std::move(slot), generation, std::move(text), nullptr};
}

}  // namespace lumivista::http_server
