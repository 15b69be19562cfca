// lumivista-fetcher.exe as a real program against the fake push-print
// server, and the job it queues printed by the real printer service.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

#include "common/digest.hpp"
#include "common/program_names.hpp"
#include "config/config.hpp"
#include "fakes/fake_push_print_server.hpp"
#include "fakes/pty_pair.hpp"
#include "print_queue/folders.hpp"
#include "print_queue/maintenance.hpp"
#include "print_queue/submit.hpp"
#include "printer_service/service_fixture.hpp"
#include "printer/store.hpp"
#include "support/child_process.hpp"
#include "support/small_photo.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::FakePushPrintServer;
using test::printed_copies;
using test::Reply;

class FetcherProgramTest : public ::testing::Test {
 protected:
  test::TempDir root{"fetcher-program"};
  fs::path program_data = root / "ProgramData";
  fs::path data = program_data / "LumiVista";
  fs::path work = root / "work";
  fs::path serial_dir = root / "serial";
  FakePushPrintServer server;
  int runs = 0;

  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(serial_dir);
  }

  void write_config() {
    Config config;
    PushPrintConfig push;
    push.server_url = server.server_url();
    push.device_id = "kiosk-7";
    push.location = "gangnam";
    push.poll_interval_secs = 1;
    config.push_print = push;
    config.central = CentralConfig{server.base_url()};
    ASSERT_TRUE(Config::save(config, work / "config.toml"));
  }

  fs::path pending() const { return data / "pending"; }

  std::vector<std::string> pending_names() const { return test::entry_names(pending()); }

  // A job's claim succeeds and its image is served.
  void serve_job(const std::string& id, const std::string& image) {
    server.script("POST", server.path("/print/job/" + id + "/claim"), {FakePushPrintServer::claim(true)});
    server.script("GET", "/images/" + id + ".png", {Reply::text(200, image)});
  }
  static Reply offer(const std::string& id, const std::string& image) {
    return FakePushPrintServer::job(id, "images/" + id + ".png", digest::sha256_hex(image));
  }
  std::string status_path(const std::string& id) const { return server.path("/print/job/" + id + "/status"); }
  std::vector<std::string> reports(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests("POST", status_path(id))) out.push_back(r.body);
    return out;
  }

  // The receipt printer the printer service prints on, at the pty.
  void write_receipt_profile() {
    auto profile = PrinterProfile::create("receipt-1", "영수증", PrinterModel::GenericEscPos,
                                          Connection{Connection::Serial{"COM5", 115200, 8, Parity::None, 1, FlowControl::None}});
    profile.print_width = 64;
    ASSERT_TRUE((PrinterStore{data / "printers.json", {{profile}}}.save()));
  }

  // Runs the printer service until the jobs are in `done`, then stops it.
  void print_until_done(test::PtyPair& pty, const std::vector<std::string>& ids) {
    auto printer = start(program::kPrinter, root.path());
    ASSERT_TRUE(test::eventually([&] {
      return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return fs::exists(data / "done" / (id + ".json")); });
    }, 30s)) << printer->output();
    ASSERT_TRUE(test::eventually([&] { return printed_copies(pty.received()).size() >= ids.size(); }, 10s));
    printer->signal(SIGTERM);
    EXPECT_EQ(printer->wait(20s), 0) << printer->output();
  }

  // The printed job offered again to a fetcher started afresh: answered
  // "completed" under the device id it was queued with, as the printer
  // service reports it, and neither claimed nor queued: `pending` then holds
  // `left` alone.
  void expect_completed_when_offered_again(const std::string& id, const std::string& image,
                                           const std::vector<std::string>& left = {}) {
    server.clear_requests();
    server.script("POST", server.path("/queue/claim-next"), {offer(id, image), FakePushPrintServer::no_job()});
    auto again = start(program::kFetcher, work);
    ASSERT_TRUE(test::eventually([&] { return !reports(id).empty(); }, 20s)) << again->output();
    ASSERT_TRUE(test::eventually([&] { return server.count("POST", server.path("/queue/claim-next")) >= 2; }, 20s));
    again->signal(SIGKILL);
    again->wait(10s);
    EXPECT_EQ(reports(id), (std::vector<std::string>{R"({"deviceId":"kiosk-7","printer_id":"","status":"completed"})"}));
    EXPECT_EQ(server.count("POST", server.path("/print/job/" + id + "/claim")), 0u);
    EXPECT_NE(again->output().find("[" + id + "] 이미 인쇄됨 → completed 보고"), std::string::npos) << again->output();
    EXPECT_EQ(pending_names(), left);
  }

  std::unique_ptr<ChildProcess> start(std::string_view program, const fs::path& cwd) {
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{std::string(LUMIVISTA_BIN_DIR) + "/" + std::string(program)},
        std::vector<std::pair<std::string, std::string>>{{"ProgramData", program_data.string()},
                                                         {"LUMIVISTA_SERIAL_DIR", serial_dir.string()},
                                                         {"NO_COLOR", "1"}},
        cwd, root / fmt::format("run-{}.log", runs++));
    EXPECT_TRUE(child->started());
    return child;
  }
};

TEST_F(FetcherProgramTest, WithoutItsSectionTheFetcherStopsBeforeDoingAnything) {
  auto child = start(program::kFetcher, work);
  auto status = child->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(child->output().find("config.toml에 [push_print] 섹션 필요"), std::string::npos) << child->output();
  EXPECT_FALSE(fs::exists(data / "pending"));
}

TEST_F(FetcherProgramTest, AQueueFolderThatCannotBeMadeEndsStartUp) {
  write_config();
  fs::create_directories(data);
  test::write_file(data / "pending", "a file where the folder belongs");
  auto child = start(program::kFetcher, work);
  EXPECT_EQ(child->wait(20s), 1);
  EXPECT_NE(child->output().find("Error: 큐 디렉토리 생성 실패: "), std::string::npos) << child->output();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FetcherProgramTest, AHandedOutJobIsQueuedThenPrintedAndFiled) {
  const std::string image = test::small_photo_png();
  server.script("POST", server.path("/queue/claim-next"),
                {FakePushPrintServer::job("j1", "images/j1.png", digest::sha256_hex(image), R"("copies":1)"),
                 FakePushPrintServer::no_job()});
  server.script("POST", server.path("/print/job/j1/claim"), {FakePushPrintServer::claim(true)});
  server.script("GET", "/images/j1.png", {Reply::text(200, image)});
  write_config();
  const std::string status_path = server.path("/print/job/j1/status");

  auto fetcher = start(program::kFetcher, work);
  ASSERT_TRUE(test::eventually([&] { return server.count("POST", status_path) == 1; }, 20s)) << fetcher->output();
  fs::path pending = data / "pending";
  EXPECT_EQ(test::read_file(pending / "j1.img"), image);
  EXPECT_EQ(test::read_file(pending / "j1.json"),
            R"({"job_id":"j1","image_path":")" + (pending / "j1.img").string() +
                R"(","density":12,"copies":1,"server_url":")" + server.server_url() + R"(","device_id":"kiosk-7"})");
  auto registrations = server.requests("POST", server.path("/device/register"));
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].body,
            R"j({"deviceId":"kiosk-7","deviceModel":"LumiVista Cpp (Windows)","fcmToken":"polling_only","location":"gangnam"})j");
  EXPECT_EQ(server.requests("POST", status_path)[0].body, R"({"deviceId":"kiosk-7","status":"processing"})");
  EXPECT_EQ(server.requests()[0].path, server.path("/device/register")) << "registration comes first";
  // Idle now: one claim-next per poll interval.
  ASSERT_TRUE(test::eventually([&] { return server.count("POST", server.path("/queue/claim-next")) >= 3; }, 10s));
  fetcher->signal(SIGKILL);
  fetcher->wait(10s);
  std::string log = fetcher->output();
  for (std::string line :
       {"Fetcher 시작: server=" + server.server_url() + ", device=kiosk-7, location=gangnam",
        std::string("디바이스 등록: token=polling_only"), std::string("Polling 루프 시작 (간격: 1초)"),
        std::string("[poll] 작업: jobId=j1"), "[j1] 다운로드 URL: " + server.base_url() + "/images/j1.png",
        fmt::format("[j1] 다운로드 완료: {} bytes", image.size()), std::string("[j1] 큐 등록 완료")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }

  // The printer service takes the job from there.
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM5"));
  auto profile = PrinterProfile::create("receipt-1", "영수증", PrinterModel::GenericEscPos,
                                        Connection{Connection::Serial{"COM5", 115200, 8, Parity::None, 1, FlowControl::None}});
  profile.print_width = 64;
  ASSERT_TRUE((PrinterStore{data / "printers.json", {{profile}}}.save()));
  server.clear_requests();
  auto printer = start(program::kPrinter, root.path());
  // The record is filed first and its image a moment after.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(data / "done" / "j1.json"); }, 30s)) << printer->output();
  EXPECT_TRUE(test::eventually([&] { return fs::exists(data / "done" / "j1.img"); }, 10s)) << printer->output();
  EXPECT_FALSE(fs::exists(pending / "j1.json"));
  EXPECT_TRUE(pty.received().starts_with("\x1b@"));
  // Logged and reported once the filing is durable, a moment after the record shows in `done`.
  EXPECT_TRUE(printer->wait_for_output("[receipt-1] 완료 [j1]", 10s)) << printer->output();
  ASSERT_TRUE(test::eventually([&] { return server.count("POST", status_path) >= 1; }, 10s));
  auto completed = server.requests("POST", status_path);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].body, R"({"deviceId":"kiosk-7","printer_id":"receipt-1","status":"completed"})");
  printer->signal(SIGTERM);
  EXPECT_EQ(printer->wait(10s), 0);
}

// A job the server hands out again while it waits (a retry on its side, a
// report that was lost) is queued once and reported "processing" again; the
// image a writer cut off before its record is replaced when its job comes
// again. Each is printed once.
TEST_F(FetcherProgramTest, JobsHandedOutAgainOrCutOffAreQueuedOnceAndPrintedOnce) {
  const std::string twice = test::job_picture(1), cut = test::job_picture(2);
  serve_job("twice", twice);
  serve_job("cut", cut);
  server.script("POST", server.path("/queue/claim-next"), {offer("twice", twice), FakePushPrintServer::no_job()});
  // What a writer killed between the image and the record leaves.
  fs::create_directories(pending());
  test::write_file(pending() / "cut.img", cut.substr(0, cut.size() / 2));
  write_config();

  auto fetcher = start(program::kFetcher, work);
  ASSERT_TRUE(test::eventually([&] { return reports("twice").size() == 1; }, 20s)) << fetcher->output();
  // Queued: handed out again, as a server does whose report got lost.
  server.script("POST", server.path("/queue/claim-next"),
                {offer("twice", twice), offer("cut", cut), FakePushPrintServer::no_job()});
  ASSERT_TRUE(test::eventually([&] { return reports("twice").size() == 2 && reports("cut").size() == 1; }, 20s))
      << fetcher->output();
  fetcher->signal(SIGKILL);
  fetcher->wait(10s);
  const std::string processing = R"({"deviceId":"kiosk-7","status":"processing"})";
  EXPECT_EQ(reports("twice"), (std::vector<std::string>{processing, processing}));
  EXPECT_EQ(server.count("POST", server.path("/print/job/twice/claim")), 1u) << "claimed once";
  EXPECT_NE(fetcher->output().find("[twice] 이미 큐에 있음 → processing 재보고"), std::string::npos) << fetcher->output();
  EXPECT_EQ(pending_names(), (std::vector<std::string>{"cut.img", "cut.json", "twice.img", "twice.json"}));
  EXPECT_EQ(test::read_file(pending() / "cut.img"), cut);

  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM5"));
  write_receipt_profile();
  print_until_done(pty, {"twice", "cut"});
  EXPECT_EQ(printed_copies(pty.received()), (std::map<uint32_t, int>{{17, 1}, {18, 1}}));
  EXPECT_TRUE(pending_names().empty()) << fmt::format("{}", fmt::join(pending_names(), " "));
}

// A fetcher killed after it queued a job and before its report reached the
// server is offered the job again after it printed: it is not queued again,
// and the server hears "completed" as the printer service reports it.
TEST_F(FetcherProgramTest, AJobOfferedAgainAfterItPrintedIsReportedCompletedNotQueued) {
  const std::string image = test::job_picture(3);
  serve_job("late", image);
  server.script("POST", server.path("/queue/claim-next"), {offer("late", image), FakePushPrintServer::no_job()});
  // The first report is held until the fetcher that sent it is gone.
  std::atomic<bool> held{false}, released{false};
  server.on("POST", status_path("late"), [&](const test::RecordedRequest&) {
    if (!held.exchange(true)) test::eventually([&] { return released.load(); }, 20s);
    return Reply::json(200, R"({"ok":true})");
  });
  write_config();
  auto fetcher = start(program::kFetcher, work);
  ASSERT_TRUE(test::eventually([&] { return held.load(); }, 20s)) << fetcher->output();
  fetcher->signal(SIGKILL);
  fetcher->wait(10s);
  released = true;

  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM5"));
  write_receipt_profile();
  print_until_done(pty, {"late"});

  expect_completed_when_offered_again("late", image);
  EXPECT_EQ(printed_copies(pty.received()), (std::map<uint32_t, int>{{19, 1}}));
}

// A server job whose reports never reached the server (each answered 503)
// is handed out again once ten other jobs have printed after it and a
// clean-up pass has taken its picture: the record kept in `done` tells that
// it printed, so it is reported "completed" again under the device id it
// was queued with, and neither claimed nor printed a second time.
TEST_F(FetcherProgramTest, AJobOfferedAgainAfterTenOthersAndACleanUpIsReportedNotPrintedAgain) {
  const std::string image = test::job_picture(1);
  serve_job("lost", image);
  server.script("POST", status_path("lost"), {Reply::json(503, R"({"error":"busy"})")});
  server.script("POST", server.path("/queue/claim-next"), {offer("lost", image), FakePushPrintServer::no_job()});
  write_config();
  auto fetcher = start(program::kFetcher, work);
  ASSERT_TRUE(fetcher->wait_for_output("[lost] 큐 등록 완료", 20s)) << fetcher->output();
  fetcher->signal(SIGKILL);
  fetcher->wait(10s);

  // Ten jobs of the kiosk after it.
  std::vector<std::string> ids = {"lost"};
  for (int i = 0; i < 10; ++i) {
    QueueJob job;
    job.job_id = fmt::format("kiosk-{}", i);
    ASSERT_TRUE(print_queue::submit_job(pending(), job, test::job_picture(2 + i)));
    ids.push_back(job.job_id);
  }
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM5"));
  write_receipt_profile();
  print_until_done(pty, ids);
  ASSERT_EQ(reports("lost").size(), 2u) << "processing and completed, both answered 503";

  // The printer service's clean-up pass, as it runs once a minute.
  const QueueFolders queue(data);
  run_queue_maintenance(queue.pending(), queue.done(), queue.aborted());
  EXPECT_FALSE(fs::exists(queue.done() / "lost.img"));

  expect_completed_when_offered_again("lost", image);
  auto copies = printed_copies(pty.received());
  EXPECT_EQ(copies.size(), ids.size());
  for (auto [rows, n] : copies) EXPECT_EQ(n, 1) << "the job of " << rows << " rows";
}

// A server job printed while `done` could not take it is marked printed in
// `pending`. Offered again, before and after a clean-up pass past the
// hour that pending's other files are kept, it is reported "completed" under
// the device id it was queued with, and neither claimed nor printed again.
TEST_F(FetcherProgramTest, AJobMarkedPrintedIsReportedCompletedAndNotPrintedAgainAlsoAfterACleanUp) {
  const std::string image = test::job_picture(4);
  serve_job("marked", image);
  server.script("POST", server.path("/queue/claim-next"), {offer("marked", image), FakePushPrintServer::no_job()});
  write_config();
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM5"));
  write_receipt_profile();
  // Logged once its folders are made and its worker runs: without `done`
  // from then on, the printed job cannot be filed.
  auto printer = start(program::kPrinter, root.path());
  ASSERT_TRUE(printer->wait_for_output("Printer 시작: 1개 워커", 20s)) << printer->output();
  const QueueFolders queue(data);
  fs::remove_all(queue.done());

  auto fetcher = start(program::kFetcher, work);
  const std::vector<std::string> marked = {"marked.img", "marked.json.printed_receipt-1"};
  ASSERT_TRUE(test::eventually([&] { return pending_names() == marked; }, 30s))
      << fetcher->output() << printer->output();
  fetcher->signal(SIGKILL);
  fetcher->wait(10s);
  ASSERT_TRUE(test::eventually([&] { return printed_copies(pty.received()).size() == 1; }, 10s));
  // The printer service reports the print once the mark is there.
  const std::string printed = R"({"deviceId":"kiosk-7","printer_id":"receipt-1","status":"completed"})";
  ASSERT_TRUE(test::eventually([&] { return !reports("marked").empty() && reports("marked").back() == printed; }, 10s))
      << printer->output();

  expect_completed_when_offered_again("marked", image, marked);
  // Two hours on, the clean-up takes the job's image and keeps its mark.
  FakeClock later(std::chrono::system_clock::now() + std::chrono::hours(2));
  run_queue_maintenance(queue.pending(), queue.done(), queue.aborted(), later);
  expect_completed_when_offered_again("marked", image, {"marked.json.printed_receipt-1"});

  printer->signal(SIGTERM);
  EXPECT_EQ(printer->wait(20s), 0) << printer->output();
  EXPECT_EQ(printed_copies(pty.received()), (std::map<uint32_t, int>{{20, 1}}));
}

// Waits for a temporary file to appear in `folder` and kills `pid` at once,
// while its writer is still inside it. True when one appeared.
bool kill_at_first_temp_file(const fs::path& folder, pid_t pid, std::chrono::milliseconds timeout) {
  int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), IN_CREATE) < 0) return false;
  bool seen = false;
  auto end = std::chrono::steady_clock::now() + timeout;
  alignas(inotify_event) char buf[4096];
  while (!seen && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    for (char* at = buf; n > 0 && at < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(at);
      if (e->len > 0 && std::string_view(e->name).ends_with(".tmp")) seen = true;
      at += sizeof(inotify_event) + e->len;
    }
  }
  if (seen) ::kill(pid, SIGKILL);
  ::close(fd);
  return seen;
}

// A fetcher killed while it writes a 45 MiB image leaves half a temporary
// file; the next start removes it, and the job offered again ends up as
// exactly its two files.
TEST_F(FetcherProgramTest, AWriterKilledMidWriteLeavesOnlyTheJobFilesAfterTheRestart) {
  std::string image(45u << 20, '\0');
  for (size_t i = 0; i < image.size(); i += 4096) image[i] = static_cast<char>(i / 4096);
  write_config();
  fs::create_directories(pending());
  std::string id;
  std::unique_ptr<ChildProcess> killed;
  // The kill may land once the write is over on a busy machine: then the
  // next job is tried.
  for (int attempt = 1; attempt <= 5 && id.empty(); ++attempt) {
    std::string candidate = fmt::format("big-{}", attempt);
    serve_job(candidate, image);
    server.script("POST", server.path("/queue/claim-next"), {offer(candidate, image), FakePushPrintServer::no_job()});
    killed = start(program::kFetcher, work);
    bool seen = kill_at_first_temp_file(pending(), killed->pid(), 30s);
    killed->wait(10s);
    auto names = pending_names();
    bool left = std::any_of(names.begin(), names.end(), [](const auto& n) { return n.ends_with(".tmp"); });
    if (seen && left) {
      id = candidate;
    } else {
      for (const auto& n : names) fs::remove(pending() / n);
    }
  }
  ASSERT_FALSE(id.empty()) << "no kill landed inside a write";

  server.script("POST", server.path("/queue/claim-next"), {offer(id, image), FakePushPrintServer::no_job()});
  auto again = start(program::kFetcher, work);
  ASSERT_TRUE(again->wait_for_output(fmt::format("[{}] 큐 등록 완료", id), 30s)) << again->output();
  again->signal(SIGKILL);
  again->wait(10s);
  EXPECT_NE(again->output().find("pending 임시 파일 정리: 1개 삭제"), std::string::npos) << again->output();
  EXPECT_EQ(pending_names(), (std::vector<std::string>{id + ".img", id + ".json"}));
  EXPECT_EQ(fs::file_size(pending() / (id + ".img")), image.size());
}

}  // namespace
}  // namespace lumivista
