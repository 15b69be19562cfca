// The print-queue service as a real program: first start, printing from the
// queue onto a serial printer, and a crash in the middle of a run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "fakes/fake_push_print_server.hpp"
#include "fakes/pty_pair.hpp"
#include "print_queue/maintenance.hpp"
#include "printer_service/service_fixture.hpp"
#include "support/cups_printer.hpp"

namespace lumivista {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::Reply;
using test::PrinterServiceTest;
using test::printed_copies;
using test::serial_profile;

TEST_F(PrinterServiceTest, FirstStartMakesTheDefaultAndBuiltinProfiles) {
  auto child = start();
  ASSERT_TRUE(child->wait_for_output("Printer 시작: 1개 워커 / 큐 감시 " + (data / "pending").string(), 20s))
      << child->output();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
  std::string log = child->output();
  for (const char* line : {"설정 파일 로드 실패, 기본값 사용: 설정 파일 읽기 실패: config.toml",
                           "printers.json 비어있음 → legacy [bixolon] 마이그레이션",
                           "기존 프로파일을 builtin 으로 승격: printer-default", "builtin 프로파일 반영 완료",
                           "paper_types 기본값 마이그레이션 완료", "인쇄 모드: Race",
                           "워커 생성: [printer-default] 기본 프린터 (BixolonSrp350III, width=520)"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  auto store = PrinterStore::load(data / "printers.json");
  ASSERT_TRUE(store);
  ASSERT_EQ(store->data.printers.size(), 1u);
  EXPECT_TRUE(store->data.printers[0].builtin);
  EXPECT_EQ(store->data.printers[0].accepted_paper_types,
            (std::vector<std::string>{"small", "default", "instax", "a4", "narrow"}));
  for (const char* folder : {"pending", "done", "aborted"}) EXPECT_TRUE(std::filesystem::is_directory(data / folder));
}

TEST_F(PrinterServiceTest, UnreadablePrintersFileIsKept) {
  test::write_file(data / "printers.json", "{ not json");
  auto child = start();
  ASSERT_TRUE(child->wait_for_output("Printer 시작:", 20s)) << child->output();
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(10s), 0);
  EXPECT_NE(child->output().find("printers.json 로드 실패: 프린터 설정 파싱 실패: "), std::string::npos);
  EXPECT_EQ(test::read_file(data / "printers.json"), "{ not json");
}

// A FIFO in the place of either file is refused at once, as an unreadable
// file: the fallback configuration and the legacy profile in memory, both
// FIFOs left as they are.
TEST_F(PrinterServiceTest, AFifoAtItsConfigurationOrPrintersFileIsNotWaitedOn) {
  const auto config = root / "config.toml", printers = data / "printers.json";
  for (const auto& fifo : {config, printers}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  auto child = start();
  ASSERT_TRUE(child->wait_for_output("Printer 시작: 1개 워커", 10s)) << child->output();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
  const std::string log = child->output();
  for (const std::string& line : {std::string("설정 파일 로드 실패, 기본값 사용: 설정 파일 읽기 실패: config.toml"),
                                  "printers.json 로드 실패: 프린터 설정 읽기 실패: " + printers.string()}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  for (const auto& fifo : {config, printers}) EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
}

TEST_F(PrinterServiceTest, BlockedQueueFolderEndsStartUp) {
  std::filesystem::remove(pending);
  test::write_file(pending, "a file where the folder belongs");
  auto child = start();
  EXPECT_EQ(child->wait(20s), 1);
  EXPECT_NE(child->output().find("Error: "), std::string::npos);
}

TEST_F(PrinterServiceTest, PrintsQueuedJobsOnASerialPrinter) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM5"));
  write_profiles({serial_profile("receipt-1", "COM5")});
  queue_job("kiosk-1");
  auto child = start();
  // The record is filed before its image; the worker's last line comes after both.
  ASSERT_TRUE(child->wait_for_output("[receipt-1] 완료 [kiosk-1]", 30s)) << child->output();
  EXPECT_EQ(jobs_in("done"), std::set<std::string>{"kiosk-1"});
  EXPECT_TRUE(std::filesystem::exists(data / "done" / "kiosk-1.png"));
  EXPECT_TRUE(jobs_in("pending").empty());
  std::string bytes = pty.received();
  EXPECT_TRUE(bytes.starts_with("\x1b@")) << bytes.size();
  EXPECT_NE(child->output().find("[receipt-1]"), std::string::npos) << child->output();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
}

TEST_F(PrinterServiceTest, PrintsOnACupsPagePrinterAndASerialPrinterSideBySide) {
  test::CupsPrinter cups;
  ASSERT_TRUE(cups.ready());
  auto& [listener, queue] = cups;
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM7"));
  auto receipt = serial_profile("receipt-1", "COM7");
  receipt.accepted_paper_types = std::vector<std::string>{"small"};
  auto page = PrinterProfile::create("page-1", "A4", PrinterModel::WindowsGeneric,
                                     Connection{Connection::WinSystem{queue.name()}});
  page.accepted_paper_types = std::vector<std::string>{"a4"};
  write_profiles({receipt, page});
  queue_job("to-page", 1, R"("paper_type":"a4")");
  queue_job("to-receipt", 2, R"("paper_type":"small")");
  auto child = start();
  // Each worker logs its job's end after filing it: wait for the lines, not
  // for the files.
  for (const char* line : {"[page-1] 완료 [to-page]", "[receipt-1] 완료 [to-receipt]"}) {
    ASSERT_TRUE(child->wait_for_output(line, 60s)) << line << "\n" << child->output();
  }
  EXPECT_EQ(jobs_in("done"), (std::set<std::string>{"to-page", "to-receipt"}));
  ASSERT_TRUE(listener.wait_for_connections(1, 30s));
  // A raw queue hands the page printer the photo itself.
  EXPECT_EQ(listener.connections()[0], test::read_file(data / "done" / "to-page.png"));
  EXPECT_EQ(printed_copies(pty.received()), (std::map<uint32_t, int>{{16 + 2, 1}}));
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
}

// Killed without warning in the middle of a run and started again, the
// service loses no job and prints none twice. What reached the printer is
// counted by job (each job's picture has its own height); the one job whose
// claim was open at the kill may have printed without being filed, and then
// still sits claimed.
TEST_F(PrinterServiceTest, KilledMidRunLosesAndRepeatsNoJob) {
  write_profiles({serial_profile("receipt-1", "COM6")});
  // Each job takes the driver's fixed 0.3 s of pauses: 40 of them keep the
  // two runs well inside their bounds on two loaded cores.
  constexpr int kJobs = 40;
  std::set<std::string> all;
  for (int i = 0; i < kJobs; ++i) {
    auto id = fmt::format("job-{:03}", i);
    queue_job(id, i);
    all.insert(id);
  }
  std::mt19937 rng(std::random_device{}());
  // One printer per run: the stream the kill cut off ends there.
  std::map<uint32_t, int> printed;
  std::set<std::string> open_at_kill;
  {
    test::PtyPair pty;
    ASSERT_TRUE(pty.ok()) << pty.error();
    ASSERT_TRUE(pty.link_as(serial_dir, "COM6"));
    auto child = start();
    // Let it print for a random while, then end it without warning.
    auto target = std::uniform_int_distribution<int>(3, kJobs - 10)(rng);
    test::eventually([&] { return static_cast<int>(jobs_in("done").size()) >= target; }, 60s);
    child->signal(SIGKILL);
    child->wait(10s);
    for (const auto& e : std::filesystem::directory_iterator(pending)) {
      std::string name = e.path().filename().string();
      if (auto at = name.find(".json.inflight_"); at != std::string::npos) open_at_kill.insert(name.substr(0, at));
    }
    // Whatever the printer had taken by the kill.
    const size_t filed = jobs_in("done").size();
    test::eventually([&] { return printed_copies(pty.received()).size() >= filed; }, 10s);
    printed = printed_copies(pty.received());
    std::filesystem::remove(serial_dir / "COM6");
  }
  EXPECT_LE(open_at_kill.size(), 1u);  // one worker, one claim at a time

  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM6"));
  auto child = start();
  // A claim left by the killed run waits for the maintenance pass; the rest
  // must all be printed by the second run.
  ASSERT_TRUE(test::eventually([&] { return jobs_in("done").size() + jobs_in("aborted").size() >= kJobs - open_at_kill.size(); }, 90s))
      << child->output();
  auto done = jobs_in("done");
  // A job is filed after its bytes went out; the printer may still be taking them in.
  auto with_second_run = [&] {
    auto all_copies = printed;
    for (auto [rows, n] : printed_copies(pty.received())) all_copies[rows] += n;
    return all_copies;
  };
  test::eventually([&] { return with_second_run().size() >= done.size(); }, 10s);
  printed = with_second_run();

  EXPECT_TRUE(jobs_in("aborted").empty());
  for (int i = 0; i < kJobs; ++i) {
    auto id = fmt::format("job-{:03}", i);
    int times = printed.count(16 + i) ? printed[16 + i] : 0;
    if (done.count(id)) {
      EXPECT_GE(times, 1) << id;
    } else {
      EXPECT_TRUE(open_at_kill.count(id)) << id << " is neither filed nor claimed";
    }
    EXPECT_LE(times, open_at_kill.count(id) ? 2 : 1) << id;
  }
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
}


// Killed while its "completed" report waits on a server that took the
// request and never answers, the service has filed the printed job already:
// the clean-up, run past the claim's age as the next start's would be, has
// nothing to give back, and the picture reaches the printer once.
TEST_F(PrinterServiceTest, KilledWhileItsReportWaitsTheJobStaysPrintedOnce) {
  test::FakePushPrintServer server;
  const std::string status = server.path("/print/job/srv-1/status");
  Reply never = Reply::json(200, R"({"ok":true})");
  never.delay = 60s;  // cut short when the server goes
  server.script("POST", status, {never});
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM5"));
  write_profiles({serial_profile("receipt-1", "COM5")});
  queue_job("srv-1", 1, fmt::format(R"("server_url":"{}","device_id":"kiosk-7")", server.server_url()));

  auto child = start();
  ASSERT_TRUE(test::eventually([&] { return server.count("POST", status) == 1; }, 30s)) << child->output();
  child->signal(SIGKILL);
  child->wait(10s);
  const FakeClock later(std::chrono::system_clock::now() + kClaimMaxAge + 1s);
  run_queue_maintenance(pending, data / "done", data / "aborted", later);

  // A job after it shows the next run has looked at the whole queue.
  queue_job("z-after", 2);
  auto again = start();
  ASSERT_TRUE(again->wait_for_output("[receipt-1] 완료 [z-after]", 60s)) << again->output();
  EXPECT_EQ(jobs_in("done"), (std::set<std::string>{"srv-1", "z-after"}));
  EXPECT_TRUE(std::filesystem::exists(data / "done" / "srv-1.png"));
  test::eventually([&] { return printed_copies(pty.received()).size() >= 2; }, 10s);
  EXPECT_EQ(printed_copies(pty.received()), (std::map<uint32_t, int>{{16 + 1, 1}, {16 + 2, 1}}));
  EXPECT_EQ(server.count("POST", status), 1u);
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(10s), 0);
}

}  // namespace
}  // namespace lumivista
