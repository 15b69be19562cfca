#include <condition_variable>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "print_queue/queue.hpp"
#include "print_queue/maintenance.hpp"
#include "print_queue/queue_fixture.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using test::FakePrinter;

// Waits do not sleep: a worker with nothing to claim scans again at once.
class YieldSleeper : public Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds) override { std::this_thread::yield(); }
};

class Reliability : public test::QueueTest {
 protected:
  // Runs `count` workers on instant fake printers until `expected` prints in
  // all, then stops them. Gives the printed image texts of every worker.
  std::vector<std::string> run_workers(int count, size_t expected) {
    std::mutex m;
    std::condition_variable cv;
    size_t total = 0;
    YieldSleeper yield;
    std::vector<std::shared_ptr<FakePrinter::State>> states;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      auto state = std::make_shared<FakePrinter::State>();
      state->on_print = [&](const FakePrinter::Printed&) {
        std::lock_guard l(m);
        ++total;
        cv.notify_all();
      };
      states.push_back(state);
      PrintWorker w;
      w.label = fmt::format("w{}", i);
      w.pending_dir = pending;
      w.done_dir = done;
      w.stop = stop;
      w.printer = std::make_unique<FakePrinter>(state);
      w.sleeper = &yield;
      threads.emplace_back([w = std::move(w)]() mutable { PrintWorker::run(std::move(w)); });
    }
    {
      std::unique_lock l(m);
      cv.wait_for(l, std::chrono::seconds(60), [&] { return total >= expected; });
    }
    auto settle = [&] {
      std::vector<std::string> out;
      for (const auto& s : states) {
        for (const auto& p : s->prints()) out.push_back(p.bytes);
      }
      return out;
    };
    auto until_filed = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (names(done).size() < 2 * expected && std::chrono::steady_clock::now() < until_filed) {
      std::this_thread::yield();
    }
    // Any print beyond the expected ones would be a second print of a job.
    stop->store(true);
    for (auto& t : threads) t.join();
    return settle();
  }
};

TEST_F(Reliability, FourWorkersPrintFiveHundredJobsExactlyOnce) {
  constexpr int kJobs = 500;
  for (int i = 0; i < kJobs; ++i) add_job(fmt::format("job-{:03}", i));
  auto printed = run_workers(4, kJobs);

  std::map<std::string, int> times;
  for (const auto& p : printed) ++times[p];
  EXPECT_EQ(printed.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(times.size(), static_cast<size_t>(kJobs));
  for (const auto& [image, n] : times) EXPECT_EQ(n, 1) << image;
  EXPECT_TRUE(names(pending).empty());  // nothing waiting, nothing claimed
  EXPECT_EQ(names(done).size(), static_cast<size_t>(2 * kJobs));
  EXPECT_FALSE(fs::exists(aborted));
}

// A claim is an orphan only once the claim itself is old, however long ago
// its producer wrote the job; then it is given back and printed once.
TEST_F(Reliability, ClaimOfADeadWorkerIsGivenBackAndPrintedOnce) {
  add_job("orphan");
  date(pending / "orphan.json", std::chrono::seconds(900));
  fs::rename(pending / "orphan.json", pending / "orphan.json.inflight_dead");

  clock.advance(std::chrono::seconds(200));
  run_queue_maintenance(pending, done, aborted, clock);
  EXPECT_TRUE(fs::exists(pending / "orphan.json.inflight_dead"));  // its worker may still be at it

  clock.advance(std::chrono::seconds(101));
  run_queue_maintenance(pending, done, aborted, clock);
  EXPECT_TRUE(fs::exists(pending / "orphan.json"));

  auto printed = run_workers(2, 1);
  EXPECT_EQ(printed, std::vector<std::string>{"image of orphan"});
  EXPECT_EQ(names(done), (std::vector<std::string>{"orphan.img", "orphan.json"}));
  EXPECT_TRUE(names(pending).empty());
}

}  // namespace
}  // namespace lumivista
