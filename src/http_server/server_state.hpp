// What one web server's event loops share: its limits and planner, the
// listener, the admission and the budgets, the handler pool, the memory
// they free, and the loops themselves, so that a loop can hand a connection
// it sheds to the loop that owns it. server.cpp fills it in; nothing here
// acts on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "http_server/admission.hpp"
#include "http_server/body_budget.hpp"
#include "http_server/freed_memory.hpp"
#include "http_server/handler_pool.hpp"
#include "http_server/head_budget.hpp"
#include "http_server/places.hpp"
#include "http_server/server.hpp"
#include "platform/net.hpp"

namespace lumivista::http_server {

// The tokens under which a loop watches the listener and the connections,
// by their ids, which start above it (and above the loop's own).
inline constexpr uint64_t kListenToken = 1, kFirstConnection = 16;

class ServerLoop;

struct ServerState {
  HttpLimits limits;
  HttpServer::Planner planner;
  platform::Descriptor listener;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> next_connection{kFirstConnection};
  std::unique_ptr<Admission> admission;
  std::shared_ptr<BodyBudget> bodies;
  std::unique_ptr<HeadBudget> heads;
  std::unique_ptr<Places> peer_waits;
  std::shared_ptr<FreedMemory> freed = std::make_shared<FreedMemory>();
  size_t max_connections = 0;
  size_t max_descriptors = 0;
  uint64_t descriptor_limit = 0;
  HandlerPool pool;
  std::vector<std::unique_ptr<ServerLoop>> loops;
  // The least time between two looks at the connections' times.
  std::chrono::milliseconds tick{100};
};

}  // namespace lumivista::http_server
