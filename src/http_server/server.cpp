/*
 * Builds the state the event loops share, runs the loops and stops them. Construction derives the
 * loop count and the caps from the limits, and has the budgets notify the loops when room comes
 * back. A caller binds before it serves, since the loops accept from the listener kept in that
 * state. Serving blocks until the stop flag is set and the loops have ended.
 */
#include "http_server/server.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "http_server/descriptor_reserve.hpp"
#include "http_server/ledger.hpp"
#include "http_server/server_loop.hpp"
#include "http_server/server_state.hpp"
#include "platform/net.hpp"

namespace lumivista::http_server {

struct HttpServer::Impl : ServerState {};

HttpServer::HttpServer(HttpLimits limits, Planner planner) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.limits = std::move(limits);
  s.planner = std::move(planner);
  s.descriptor_limit = platform::raise_descriptor_limit();
  // Often enough for the shortest time limit.
  auto shortest = std::min({s.limits.head_deadline, s.limits.keep_alive_idle, s.limits.progress_window,
                            s.limits.request_deadline});
  // A quarter of the shortest limit, held within 5 to 100 ms: the default 5,000 ms gives 1,250,
  // cut to 100, while 200 ms would give 50. The loops' constructors read it, so it is set before
  // they are built.
  s.tick = std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(100));
  const size_t loops = s.limits.loops ? s.limits.loops : std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < loops; ++i) s.loops.push_back(std::make_unique<ServerLoop>(s, i));
  // A limit whose half cannot hold what the server holds at rest is said
  // once, with the least that can; connections then take half of it.
  const DescriptorSplit split = split_descriptors(s.descriptor_limit, loops);
  if (split.too_low) {
    log::warn(s.limits.log_target, "파일 디스크립터 한도 {}개: 웹 서버에는 최소 {}개 필요 (이벤트 루프 {}개)",
              s.descriptor_limit, split.least_limit, loops);
  }
  s.max_descriptors = split.descriptors;
  s.max_connections = s.limits.max_connections;
  if (s.max_connections == 0) s.max_connections = split.connections;
  s.admission = std::make_unique<Admission>(s.max_connections, s.limits.max_connections_per_address,
                                            s.max_descriptors, split.room_ahead);
  s.bodies = std::make_shared<BodyBudget>(BodyBudget::for_total(s.limits.body_memory, s.limits.request_deadline));
  s.heads = std::make_unique<HeadBudget>(s.limits.head_memory);
  s.peer_waits = std::make_unique<Places>(ShareCaps{s.limits.peer_waits, s.limits.peer_waits_per_address},
                                          Places::WhenFull::Refuse);
  // The budget calls this with its mutex held, so it may only raise notices; each loop retries its
  // own starved bodies later.
  s.bodies->on_room([&s] {
    for (auto& loop : s.loops) loop->room_freed.raise();
  });
  s.admission->on_room([&s] {
    for (auto& loop : s.loops) loop->descriptors_freed.raise();
  });
}

// The callbacks refer to this state and walk its loops, so they are detached before the members
// go; the shared body budget could otherwise call into loops already destroyed.
HttpServer::~HttpServer() {
  impl_->bodies->on_room(nullptr);
  impl_->admission->on_room(nullptr);
}

Result<uint16_t> HttpServer::bind(const std::string& host, uint16_t port) {
  auto listener = platform::listen_tcp(host, port);
  if (!listener) return fail(listener.error());
  impl_->listener = std::move(*listener);
  return platform::bound_port(impl_->listener);
}

void HttpServer::serve() {
  Impl& s = *impl_;
  s.pool.start(s.limits.pool_threads);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < s.loops.size(); ++i) threads.emplace_back([&s, i] { s.loops[i]->run(); });
  s.loops[0]->run();
  // The pool stops only after the last loop has ended, so no running loop finds it gone.
  for (auto& t : threads) t.join();
  s.pool.stop();
  s.listener.reset();
}

void HttpServer::stop() {
  // The flag is set before the wake; a loop woken first could find it unset and sleep again.
  impl_->stopping = true;
  for (auto& loop : impl_->loops) loop->events.wake();
}

size_t HttpServer::max_connections() const { return impl_->max_connections; }

size_t HttpServer::max_descriptors() const { return impl_->max_descriptors; }

uint64_t HttpServer::descriptor_limit() const { return impl_->descriptor_limit; }

}  // namespace lumivista::http_server
