#include "http_server/event_loop.hpp"

#include <chrono>
#include <utility>

#include "common/log.hpp"

namespace lumivista::http_server {

using namespace std::chrono_literals;

EventLoop::EventLoop(ServerState& server, size_t index)
    : server(server), index(index), acceptor(*this), connections(*this), writer(*this) {}

void EventLoop::post(Message m) {
  bool wake;
  {
    std::lock_guard l(inbox_mutex_);
    // One wake-up for all that come before the loop looks.
    wake = inbox_.empty();
    inbox_.push_back(std::move(m));
  }
  if (wake) waker.wake();
}

void EventLoop::shed(const SeatPtr& seat, bool body_given_up) {
  if (seat) server.loops[seat->loop]->post({seat->connection, std::nullopt, seat, body_given_up});
}

void EventLoop::run() {
  // Files go out by sendfile, which cannot be told not to raise SIGPIPE.
  platform::QuietBrokenPipes quiet;
  if (auto added = set.add_listener(server.listener, kListenToken); !added) {
    log::error(server.limits.log_target, "연결 대기 등록 실패: {}", added.error().to_string());
  }
  if (auto added = set.add_waker(waker.fd(), kWakeToken); !added) {
    log::error(server.limits.log_target, "이벤트 루프 깨우기 등록 실패: {}", added.error().to_string());
  }
  std::vector<platform::ReadinessSet::Event> events(256);
  while (!server.stopping) {
    now = Clock::now();
    std::chrono::milliseconds wait = platform::ReadinessSet::kForever;
    if (!ready.empty()) {
      wait = 0ms;
    } else if (next_sweep != kNever) {
      wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(next_sweep - now), 0ms);
    }
    size_t n = set.wait(events, wait);
    now = Clock::now();
    for (size_t i = 0; i < n && !server.stopping; ++i) dispatch(events[i]);
    take_messages();
    if (streams_changed.exchange(false)) writer.refresh_streams();
    if (room_freed.exchange(false)) connections.retry_starved();
    if (descriptors_freed.exchange(false)) acceptor.accept_again_now();
    look_again();
    reap();
    if (now >= next_sweep) {
      sweep();
      reap();
    }
  }
  for (auto& [id, c] : conns) connections.close(*c);
  reap();
  writer.stop_listening();
}

void EventLoop::dispatch(const platform::ReadinessSet::Event& ev) {
  if (ev.token == kListenToken) return acceptor.accept_some();
  if (ev.token == kWakeToken) return waker.clear();
  if (Conn* c = find(ev.token)) connections.on_event(*c, ev);
}

void EventLoop::take_messages() {
  std::vector<Message> got;
  {
    std::lock_guard l(inbox_mutex_);
    got.swap(inbox_);
  }
  for (auto& m : got) {
    Conn* c = find(m.connection);
    if (!c) continue;
    if (m.reply) {
      connections.on_reply(*c, std::move(*m.reply));
    } else {
      connections.on_shed(*c, m.seat, m.body_given_up);
    }
  }
}

void EventLoop::look_again() {
  std::vector<uint64_t> ids;
  ids.swap(ready);
  for (uint64_t id : ids) {
    if (Conn* c = find(id)) connections.on_readable(*c);
  }
}

void EventLoop::reap() {
  if (dead.empty()) return;
  for (uint64_t id : dead) {
    writer.forget(id);
    auto it = conns.find(id);
    if (it == conns.end()) continue;
    server.freed->freed(it->second->memory());
    conns.erase(it);
  }
  dead.clear();
  // With nothing open the loop may sleep for long: what its connections
  // took goes back now.
  if (conns.empty()) server.freed->settle();
}

void EventLoop::sweep() {
  next_sweep = kNever;
  acceptor.sweep();
  connections.sweep();
  if (next_sweep != kNever) next_sweep = std::max(next_sweep, now + server.tick);
}

}  // namespace lumivista::http_server
