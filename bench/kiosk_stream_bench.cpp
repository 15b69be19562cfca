// How long one ticket change takes to reach 1,000 open event streams of the
// web administration (goal: under 50 ms), beside its anchor: 1,000 threads
// woken by one condition variable, each writing an event of the same size
// to its own loopback connection, read by the same poller. The server's
// event loops write every stream themselves, with no thread per stream.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "support/event_stream_clients.hpp"
#include "web_admin/kiosk_queue.hpp"
#include "web_admin/server.hpp"

namespace {

using namespace lumivista;
using namespace std::chrono_literals;
// Measures how long one change takes to show up on many connections, first through the real
// server, then through plain threads as a yardstick. Both benchmarks read the clock, cause one
// event, wait in EventStreamClients for a running event total, and give the outcome to report(),
// which sets the iteration's time. They share this stream count so that their figures can be
// compared.
constexpr size_t kStreams = 1000;

void report(benchmark::State& state, std::chrono::steady_clock::time_point from,
            std::optional<std::chrono::steady_clock::time_point> last) {
  if (!last) {
    state.SkipWithError("not every stream received the event within 5 s");
    return;
  }
  state.SetIterationTime(std::chrono::duration<double>(*last - from).count());
}

void BM_TicketChangeTo1000Streams(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("lv-bench-sse-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  setenv("ProgramData", dir.c_str(), 1);
  auto handle = std::make_shared<web_admin::ServerHandle>();
  web_admin::ServeOptions options;
  options.host = "127.0.0.1";
  options.handle = handle;
  // The lambda copies options, and with it a share of the handle. Port 0 asks for any free port,
  // so handle->port() is read only after the wait below succeeds.
  std::thread server([options] {
    web_admin::serve_web_admin(make_shared_flag(false), std::make_shared<web_admin::WatchedProcessList>(), 0, options);
  });
  if (!handle->wait_until_listening(10s)) {
    state.SkipWithError("the web administration does not listen");
  } else {
    test::EventStreamClients clients(handle->port(), kStreams);
    auto queue = handle->kiosk_queue();
    // Starts at 1 because each stream is expected to get one event on opening. The total keeps
    // growing: the first ticket waits for 2, the 50th for 51.
    size_t events = 1;
    // An error set before the loop makes it run no passes, so control still reaches stop and join.
    if (!clients.wait_for_events(events, 10s)) state.SkipWithError("the streams did not open");
    for (auto _ : state) {
      auto from = std::chrono::steady_clock::now();
      queue->enqueue("cartoon", "만화", "bench");
      report(state, from, clients.wait_for_events(++events, 5s));
    }
  }
  // Needed after a failed start too: a std::thread destroyed while still joinable ends the
  // program. The folder goes only after the join.
  handle->stop();
  server.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TicketChangeTo1000Streams)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_CondvarWakeTo1000Sockets(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, SOMAXCONN);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> client_fds, server_fds;
  // connect returns once the kernel has queued the connection, so one thread can connect and
  // accept in turn without blocking itself.
  for (size_t i = 0; i < kStreams; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    client_fds.push_back(c);
    server_fds.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }
  ::close(listener);

  // An event about as long as the server's for a few tickets.
  const std::string event = "data: " + std::string(180, 'x') + "\n\n";
  std::mutex m;
  std::condition_variable cv;
  uint64_t generation = 0;
  bool done = false;
  std::vector<std::thread> writers;
  for (int fd : server_fds) {
    writers.emplace_back([&, fd] {
      uint64_t seen = 0;
      for (;;) {
        {
          std::unique_lock l(m);
          // Comparing numbers means a writer that gets here only after notify_all still sends: its
          // seen is 0, generation is already 1, so it does not sleep.
          cv.wait(l, [&] { return done || generation != seen; });
          if (done) return;
          seen = generation;
        }
        ::send(fd, event.data(), event.size(), MSG_NOSIGNAL);
      }
    });
  }
  test::EventStreamClients clients(client_fds);
  size_t events = 0;
  for (auto _ : state) {
    auto from = std::chrono::steady_clock::now();
    {
      std::lock_guard l(m);
      ++generation;
    }
    cv.notify_all();
    report(state, from, clients.wait_for_events(++events, 5s));
  }
  {
    std::lock_guard l(m);
    done = true;
  }
  cv.notify_all();
  for (auto& t : writers) t.join();
  // Closed after the joins, so no writer can send to a closed or reused descriptor.
  for (int fd : server_fds) ::close(fd);
}
BENCHMARK(BM_CondvarWakeTo1000Sockets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
