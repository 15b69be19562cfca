// Jobs per second through claim, print and filing, on printers that print
// instantly, so the figure is the queue's own cost (listing, renames, reads,
// folder fsyncs), beside a bare create+write+fsync+rename loop in the same
// folder. LUMIVISTA_BENCH_DIR names the folder (the system's temporary folder
// when unset); it should lie on a disk, not in memory.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "printer/worker.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumivista;

class InstantPrinter : public Printer {
 public:
  explicit InstantPrinter(std::atomic<int>& printed) : printed_(printed) {}
  uint8_t kind() const override { return 0; }
  Status connect() override {
    ready_ = true;
    return ok();
  }
  Status disconnect() override {
    ready_ = false;
    return ok();
  }
  PrinterStatus status() const override { return ready_ ? PrinterStatus::ready() : PrinterStatus::disconnected(); }
  PrintResult print(std::span<const uint8_t>, uint32_t) override {
    ++printed_;
    return std::string("ok");
  }
  void set_borderless(std::optional<bool>) override {}
  void set_paper_size(std::optional<std::string>) override {}

 private:
  std::atomic<int>& printed_;
  bool ready_ = false;
};

// Ends the workers at their first wait once every job has been printed; a
// worker finishes (files) the job in hand before it looks at the flag.
class StopWhenAllPrinted : public Sleeper {
 public:
  StopWhenAllPrinted(std::shared_ptr<std::atomic<bool>> stop, const std::atomic<int>& printed, int jobs)
      : stop_(std::move(stop)), printed_(printed), jobs_(jobs) {}
  void sleep_for(std::chrono::milliseconds) override {
    if (printed_ >= jobs_) stop_->store(true);
    std::this_thread::yield();
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  const std::atomic<int>& printed_;
  int jobs_;
};

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

fs::path bench_root(const char* name) {
  const char* dir = std::getenv("LUMIVISTA_BENCH_DIR");
  std::string tmpl = ((dir && *dir ? fs::path(dir) : fs::temp_directory_path()) / name).string() + "-XXXXXX";
  return mkdtemp(tmpl.data());
}

void BM_QueueClaimPrintFile(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  fs::path root = bench_root("lv-queue-bench");
  fs::path pending = root / "pending", done = root / "done";
  const std::string image(4096, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(pending);
    fs::remove_all(done);
    fs::create_directories(pending);
    fs::create_directories(done);
    for (int i = 0; i < jobs; ++i) {
      auto id = fmt::format("job-{:05}", i);
      write(pending / (id + ".img"), image);
      write(pending / (id + ".json"),
            fmt::format(R"({{"job_id":"{}","image_path":"{}"}})", id, (pending / (id + ".img")).string()));
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> printed{0};
    StopWhenAllPrinted sleeper(stop, printed, jobs);
    state.ResumeTiming();

    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      PrintWorker worker;
      worker.label = fmt::format("w{}", w);
      worker.pending_dir = pending;
      worker.done_dir = done;
      worker.stop = stop;
      worker.printer = std::make_unique<InstantPrinter>(printed);
      worker.sleeper = &sleeper;
      threads.emplace_back([worker = std::move(worker)]() mutable { PrintWorker::run(std::move(worker)); });
    }
    for (auto& t : threads) t.join();
  }
  state.counters["jobs_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * jobs), benchmark::Counter::kIsRate);
  fs::remove_all(root);
}

BENCHMARK(BM_QueueClaimPrintFile)->Args({500, 1})->Args({500, 4})->Unit(benchmark::kMillisecond)->UseRealTime();
// One pass, for counting the system calls of a known number of jobs.
BENCHMARK(BM_QueueClaimPrintFile)->Args({200, 4})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: what one durable file costs on this disk without any queue.
void BM_BareWriteLoop(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  fs::path root = bench_root("lv-bare-bench");
  const std::string body(4096, 'x');
  for (auto _ : state) {
    for (int i = 0; i < files; ++i) {
      fs::path temp = root / fmt::format("f{}.tmp", i), target = root / fmt::format("f{}.img", i);
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, body.data(), body.size()) != ssize_t(body.size()) || ::fsync(fd) != 0) {
        return state.SkipWithError("write failed");
      }
      ::close(fd);
      ::rename(temp.c_str(), target.c_str());
    }
  }
  state.counters["files_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * files), benchmark::Counter::kIsRate);
  fs::remove_all(root);
}
BENCHMARK(BM_BareWriteLoop)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
