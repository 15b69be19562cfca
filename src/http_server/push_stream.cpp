#include "http_server/push_stream.hpp"

namespace lumivista::http_server {

PushSource::PushSource(std::function<std::string()> current, std::chrono::milliseconds idle, std::string idle_text,
                       StreamCaps caps)
    : current_(std::move(current)), idle_(idle), idle_text_(std::move(idle_text)), caps_(caps) {}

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

PushSource::Slot::~Slot() {
  std::lock_guard l(source_.slots_mutex_);
  --source_.open_;
  if (auto it = source_.per_address_.find(address_); it != source_.per_address_.end() && --it->second == 0) {
    source_.per_address_.erase(it);
  }
}

std::shared_ptr<PushSource::Slot> PushSource::open(std::string_view address) {
  std::lock_guard l(slots_mutex_);
  if (open_ >= caps_.max_streams) return nullptr;
  auto it = per_address_.find(address);
  size_t held = it == per_address_.end() ? 0 : it->second;
  if (address != kLocalAddress && held >= caps_.max_per_address) return nullptr;
  ++open_;
  if (it == per_address_.end()) {
    per_address_.emplace(std::string(address), 1);
  } else {
    ++it->second;
  }
  return std::shared_ptr<Slot>(new Slot(*this, std::string(address)));
}

size_t PushSource::open_streams() const {
  std::lock_guard l(slots_mutex_);
  return open_;
}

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
  return PushBody{source, std::move(slot), generation, *text, nullptr};
}

}  // namespace lumivista::http_server
