// Jobs per second through the real lumivista-fetcher.exe against the fake
// push-print server on loopback, beside curl fetching the same images into
// files in the same run.
//   lumivista-fetcher-bench <bin folder> [jobs] [image MiB]
// The fetcher's time runs from the first claim-next to the last "processing"
// report; curl's from its start to its end (one process for all images).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/program_names.hpp"
#include "config/config.hpp"
#include "fakes/fake_push_print_server.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumivista;
using Clock = std::chrono::steady_clock;

// Fills eight bytes at a time from the generator, so a size that is a multiple of 8, as every
// whole MiB is, has no zero bytes left over at the end. The memcpy avoids writing a uint64_t
// through a char pointer.
std::string random_image(std::mt19937_64& rng, size_t bytes) {
  std::string s(bytes, '\0');
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// A program on PATH, as a shell would find it.
std::string on_path(const std::string& name) {
  // A null from getenv must not reach std::string, hence the test and the default folders.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // The <= lets an empty last entry be tried too: for "/a:" the second round starts at 3, the
  // size, and the candidate is the bare name, relative to the current folder. A name found nowhere
  // is returned unchanged.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    fs::path candidate = fs::path(path.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return name;
}

// Fractions are kept: 1500 ms gives 1.5. Both points come from the steady clock, so a change of
// the system time does not move the result.
double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <bin folder> [jobs] [image MiB]\n", argv[0]);
    return 2;
  }
  const fs::path bin = fs::absolute(argv[1]);
  const int jobs = argc > 2 ? std::atoi(argv[2]) : 100;
  // The shift turns MiB into bytes: 1 becomes 1048576.
  const size_t image_bytes = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1) << 20;

  test::TempDir root("lv-fetcher-bench");
  fs::path program_data = root / "ProgramData", work = root / "work", curl_dir = root / "curl";
  fs::create_directories(work);
  fs::create_directories(curl_dir);

  // The fixed seed gives the same images in every run, so runs with equal arguments move equal
  // data.
  std::mt19937_64 rng(42);
  std::vector<std::string> images;
  // All images stay in memory, 100 MiB with the defaults. The handlers below refer to them by
  // index, so the vector must not change once the server is in use.
  for (int i = 0; i < jobs; ++i) images.push_back(random_image(rng, image_bytes));

  test::FakePushPrintServer server;
  std::atomic<int> handed{0}, reported{0};
  Clock::time_point first_claim, last_report;
  server.on("POST", server.path("/queue/claim-next"), [&](const test::RecordedRequest&) {
    // The atomic count gives each claim its own index. With 100 jobs the claims 0 to 99 get a job
    // and later ones are told there is none.
    int i = handed++;
    // Read before the reply is made, so the server's work on the first claim counts in the
    // fetcher's time.
    if (i == 0) first_claim = Clock::now();
    if (i >= jobs) return test::FakePushPrintServer::no_job();
    return test::FakePushPrintServer::job(fmt::format("j{}", i), server.base_url() + fmt::format("/img/{}", i),
                                          digest::sha256_hex(images[static_cast<size_t>(i)]));
  });
  for (int i = 0; i < jobs; ++i) {
    // The index is captured by value, because the loop variable is gone when the request comes.
    server.on("GET", fmt::format("/img/{}", i),
              [&, i](const test::RecordedRequest&) { return test::Reply::text(200, images[static_cast<size_t>(i)]); });
    server.on("POST", server.path(fmt::format("/print/job/j{}/status", i)), [&](const test::RecordedRequest&) {
      // The body of the report is not looked at; each post to a status path counts. The equality
      // lets just one report set the end time, the 100th of 100, and later ones leave it alone.
      if (++reported == jobs) last_report = Clock::now();
      return test::Reply::json(200, "{}");
    });
  }
  server.reply_with(test::FakePushPrintServer::claim(true));

  Config config;
  PushPrintConfig push;
  push.server_url = server.server_url();
  push.device_id = "bench";
  push.poll_interval_secs = 1;
  config.push_print = push;
  // The config must be on disk before the fetcher starts, as it carries the address of the server
  // made above.
  if (auto saved = Config::save(config, work / "config.toml"); !saved) {
    std::fprintf(stderr, "config.toml: %s\n", saved.error().full().c_str());
    return 1;
  }

  // Leave the server's first answers out of the picture: every image is
  // hashed above, before the clock starts.
  test::ChildProcess fetcher({(bin / program::kFetcher).string()},
                             {{"ProgramData", program_data.string()}, {"NO_COLOR", "1"}}, work, root / "fetcher.log");
  bool done = test::eventually([&] { return reported.load() >= jobs; }, std::chrono::seconds(120));
  // The measurement is over, and the fetcher must not run beside curl and take time from it.
  fetcher.signal(SIGKILL);
  fetcher.wait(std::chrono::seconds(10));
  if (!done) {
    std::fprintf(stderr, "the fetcher queued %d of %d jobs in time\n%s", reported.load(), jobs, fetcher.output().c_str());
    return 1;
  }
  for (int i = 0; i < jobs; ++i) {
    auto img = program_data / "LumiVista" / "pending" / fmt::format("j{}.img", i);
    std::error_code ec;
    // With an error code file_size throws nothing and returns the largest value for a missing
    // file, so one comparison catches both missing and short. Only the size is checked, not the
    // content.
    if (fs::file_size(img, ec) != image_bytes) {
      std::fprintf(stderr, "%s is missing or short\n", img.c_str());
      return 1;
    }
  }
  double fetcher_s = seconds_between(first_claim, last_report);

  // curl: one process, one connection, every image into a file of its own.
  fs::path list = root / "curl.list";
  {
    std::string text;
    for (int i = 0; i < jobs; ++i) {
      // Each url line is followed by its own output line, and curl pairs them in order.
      text += fmt::format("url = \"{}\"\noutput = \"{}\"\n", server.base_url() + fmt::format("/img/{}", i),
                          (curl_dir / fmt::format("j{}.img", i)).string());
    }
    test::write_file(list, text);
  }
  // Started after the list is written, so only curl's own run is timed, the start of its process
  // included.
  auto curl_start = Clock::now();
  // A proxy set in the environment must not come between curl and loopback, hence --noproxy.
  test::ChildProcess curl({on_path("curl"), "--silent", "--fail", "--noproxy", "*", "--config", list.string()}, {}, root.path(),
                          root / "curl.log");
  auto curl_status = curl.wait(std::chrono::seconds(300));
  double curl_s = seconds_between(curl_start, Clock::now());
  if (curl_status != 0) {
    std::fprintf(stderr, "curl failed: %s\n", curl.output().c_str());
    return 1;
  }

  double mib = static_cast<double>(image_bytes) / (1 << 20);
  std::printf("fetcher: %d jobs of %.0f MiB in %.3f s = %.1f jobs/s (claim-next to the last processing report)\n", jobs,
              mib, fetcher_s, jobs / fetcher_s);
  std::printf("curl:    %d images of %.0f MiB in %.3f s = %.1f images/s (one process, files in the same folder tree)\n",
              jobs, mib, curl_s, jobs / curl_s);
  // The goal is only printed: 1.5 s against 1.0 s shows 1.50x, and the exit code is still 0.
  std::printf("fetcher time / curl time: %.2fx (goal: at most 1.2x)\n", fetcher_s / curl_s);
  return 0;
}
