// A queue in a temp folder, jobs written as producers write them, and a
// worker on a fake printer whose waits are recorded instead of slept.
#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "fakes/fake_printer.hpp"
#include "printer/worker.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::test {

// Records each wait and advances the fake clock by it; sets the stop flag
// when `until` says so (by default at the first idle wait), or after a
// thousand waits so a faulty loop ends the test instead of hanging it.
class StopSleeper : public Sleeper {
 public:
  StopSleeper(FakeClock& clock, std::shared_ptr<std::atomic<bool>> stop) : clock_(clock), stop_(std::move(stop)) {}
  void sleep_for(std::chrono::milliseconds d) override {
    std::lock_guard l(m_);
    sleeps_.push_back(d);
    clock_.advance(d);
    bool end = until ? until() : d == std::chrono::milliseconds(200);
    if (end || sleeps_.size() >= 1000) stop_->store(true);
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard l(m_);
    return sleeps_;
  }
  std::function<bool()> until;

 private:
  FakeClock& clock_;
  std::shared_ptr<std::atomic<bool>> stop_;
  mutable std::mutex m_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

class QueueTest : public ::testing::Test {
 protected:
  QueueTest() {
    std::filesystem::create_directories(pending);
    std::filesystem::create_directories(done);
  }

  // Writes the image, then the job file renamed into place whole (no flush to
  // the disk: a test does not need it, and hundreds of jobs would crawl):
  // `extra` is added to the record's members (`"copies":2,"paper_type":"large"`).
  std::filesystem::path add_job(const std::string& id, const std::string& extra = "") {
    auto image_path = pending / (id + ".img");
    write_file(image_path, "image of " + id);
    auto job = fmt::format(R"({{"job_id":"{}","image_path":"{}"{}{}}})", id, image_path.string(),
                           extra.empty() ? "" : ",", extra);
    put_whole(pending / (id + ".json"), job);
    return image_path;
  }
  static void put_whole(const std::filesystem::path& target, const std::string& text) {
    auto temp = target.parent_path() / ("." + target.filename().string() + ".tmp");
    write_file(temp, text);
    std::filesystem::rename(temp, target);
  }

  // Dates a file `age` before the clock's now.
  void date(const std::filesystem::path& p, std::chrono::seconds age) const {
    std::filesystem::last_write_time(
        p, std::filesystem::file_time_type::clock::from_sys(
               std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now() - age)));
  }

  PrintWorker make_worker(const std::string& label = "p1") {
    PrintWorker w;
    w.label = label;
    w.pending_dir = pending;
    w.done_dir = done;
    w.stop = stop;
    w.printer = std::make_unique<FakePrinter>(printer);
    w.sleeper = &sleeper;
    w.clock = &clock;
    return w;
  }

  std::vector<std::string> names(const std::filesystem::path& d) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(d, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir root;
  std::filesystem::path pending = root / "pending", done = root / "done", aborted = root / "aborted";
  // Near the real time, which dates the files a test writes.
  FakeClock clock{std::chrono::system_clock::now()};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  StopSleeper sleeper{clock, stop};
  std::shared_ptr<FakePrinter::State> printer = std::make_shared<FakePrinter::State>();
};

}  // namespace lumivista::test
