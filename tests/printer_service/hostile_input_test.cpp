// The print-queue service against hostile and broken input, as a real
// program with a pty receipt printer and the tests' CUPS daemon: every bad
// job is filed under `aborted` with its cause while the good jobs around it
// print exactly once, and nothing a job holds stops or ends the service.
#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "config/display_settings.hpp"
#include "fakes/fake_push_print_server.hpp"
#include "fakes/pty_pair.hpp"
#include "image_proc/image.hpp"
#include "print_queue/queue.hpp"
#include "printer_service/service_fixture.hpp"
#include "support/cups_printer.hpp"
#include "support/sanitizer.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::png_of;
using test::PrinterServiceTest;
using test::printed_copies;
using test::serial_profile;

// A sparse file of `size` bytes: nothing of it is on the disk.
void sparse_file(const fs::path& p, uintmax_t size) {
  std::ofstream(p).close();
  fs::resize_file(p, size);
}

TEST_F(PrinterServiceTest, HostileJobsAreFiledUnderAbortedAndTheGoodOnesPrintOnce) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM3"));
  write_profiles({serial_profile("receipt-1", "COM3")});

  // A photo from another folder, which the NUL trick below reached.
  fs::create_directories(data / "elsewhere");
  auto outside = data / "elsewhere" / "photo.png";
  test::write_file(outside, test::job_picture(90));

  queue_job("a-good", 1);
  // The text after the NUL normalises back into `pending`; the system stops at the NUL.
  queue_record("b-nul", outside.string() + "\\u0000/../../pending/a-good.png");
  ASSERT_EQ(::mkfifo((pending / "c-fifo.img").c_str(), 0600), 0);
  queue_record("c-fifo", (pending / "c-fifo.img").string());
  sparse_file(pending / "d-huge.img", uintmax_t{3} << 30);
  queue_record("d-huge", (pending / "d-huge.img").string());
  queue_job("e-copies", 5, R"("copies":4294967295)");
  queue_job("f-good", 6);
  const std::string png = png_of(40, 30);
  put_whole(pending / "g-truncated.png", png.substr(0, png.size() - 24));
  queue_record("g-truncated", (pending / "g-truncated.png").string());
  put_whole(pending / "h-empty.png", "");
  queue_record("h-empty", (pending / "h-empty.png").string());
  put_whole(pending / "i-brackets.json", std::string(1 << 20, '['));
  put_whole(pending / "j-latin1.json", "{\"job_id\":\"caf\xE9\",\"image_path\":\"x\"}");
  sparse_file(pending / "k-big.json", 64u << 20);
  queue_job("l-good", 12);

  // A memory limit below what the huge image would take: reading it whole
  // would end the service. A sanitizer's reserved address space exceeds any
  // such limit: there the size check alone is seen.
  std::vector<std::string> limit = {"/usr/bin/prlimit", fmt::format("--as={}", uintmax_t{2} << 30), "--"};
  if (!test::kSanitizer.empty()) {
    std::cout << "[ NOTE     ] no address-space limit under " << test::kSanitizer << "\n";
    limit.clear();
  }
  auto child = start(limit);
  const std::set<std::string> bad = {"b-nul", "c-fifo", "d-huge", "e-copies", "g-truncated", "h-empty",
                                     "i-brackets", "j-latin1", "k-big"};
  // The bad job files are taken once they are 5 s old.
  ASSERT_TRUE(test::eventually([&] { return jobs_in("aborted") == bad; }, 60s)) << child->output();
  ASSERT_TRUE(test::eventually([&] { return jobs_in("done").size() == 3; }, 30s)) << child->output();
  EXPECT_EQ(jobs_in("done"), (std::set<std::string>{"a-good", "f-good", "l-good"}));
  ASSERT_TRUE(pty.wait_until([](const std::string& b) { return printed_copies(b).size() == 3; }, 10s));
  EXPECT_EQ(printed_copies(pty.received()), (std::map<uint32_t, int>{{17, 1}, {22, 1}, {28, 1}}));
  EXPECT_EQ(test::read_file(outside), test::job_picture(90));

  // A job is filed before its failure is logged: wait for each line.
  for (const std::string& line : {
           "[receipt-1] 이미지 파일 읽기 실패 → aborted 이동: 이미지 경로에 제어 문자가 있음: \"" + outside.string() +
               "\\u0000/../../pending/a-good.png\"",
           std::string("[receipt-1] 이미지 파일 읽기 실패 → aborted 이동: 일반 파일이 아님"),
           fmt::format("[receipt-1] 이미지 파일 읽기 실패 → aborted 이동: 파일이 너무 큼: {} bytes (한도 {} bytes)",
                       uintmax_t{3} << 30, uintmax_t{512} << 20),
           std::string("[receipt-1] 매수 4294967295 가 한도 99 를 넘음 → aborted 이동"),
           std::string("[receipt-1] 이미지 디코딩 실패 → aborted 이동: PNG decoding failed: "),
           std::string("[receipt-1] 이미지 디코딩 실패 → aborted 이동: image data is empty"),
           std::string("[receipt-1] 메타 파싱 실패 → aborted 이동: invalid type: sequence, expected struct QueueJob"),
           std::string("[receipt-1] 메타 파일 읽기 실패 → aborted 이동: stream did not contain valid UTF-8"),
           fmt::format("[receipt-1] 메타 파일 읽기 실패 → aborted 이동: 파일이 너무 큼: {} bytes", 64u << 20),
       }) {
    EXPECT_TRUE(child->wait_for_output(line, 10s)) << line << "\n" << child->output();
  }
  // Each bad job once: no retries.
  std::string log = child->output();
  size_t failures = 0;
  for (size_t at = log.find("job 처리 실패"); at != std::string::npos; at = log.find("job 처리 실패", at + 1)) ++failures;
  EXPECT_EQ(failures, bad.size()) << log;

  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
}

// On a script printer the print host decodes the picture before it submits
// anything: a corrupt JPEG or a truncated PNG is never reported as printed,
// a push job is reported "aborted", and nothing reaches the queue.
TEST_F(PrinterServiceTest, ScriptPrinterFilesUndecodablePicturesUnderAborted) {
  test::CupsPrinter cups;
  ASSERT_TRUE(cups.ready());
  auto& [listener, queue] = cups;
  test::FakePushPrintServer server;
  write_profiles({PrinterProfile::create("page-1", "A4", PrinterModel::WindowsGeneric,
                                         Connection{Connection::WinSystem{queue.name()}})});
  const std::string push = fmt::format(R"("server_url":"{}")", server.server_url());
  put_whole(pending / "a-corrupt.img", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + std::string(300, '\x55'));
  queue_record("a-corrupt", (pending / "a-corrupt.img").string(), push);
  const std::string png = png_of(40, 30);
  put_whole(pending / "b-truncated.img", png.substr(0, png.size() - 24));
  queue_record("b-truncated", (pending / "b-truncated.img").string(), push);
  queue_job("c-good", 3, push);

  auto child = start();
  ASSERT_TRUE(child->wait_for_output("[page-1] 완료 [c-good]", 60s)) << child->output();
  ASSERT_TRUE(test::eventually([&] { return jobs_in("aborted").size() == 2; }, 30s)) << child->output();
  EXPECT_EQ(jobs_in("aborted"), (std::set<std::string>{"a-corrupt", "b-truncated"}));
  EXPECT_EQ(jobs_in("done"), std::set<std::string>{"c-good"});
  ASSERT_TRUE(listener.wait_for_connections(1, 30s));
  EXPECT_EQ(listener.connections(), std::vector<std::string>{test::job_picture(3)});

  for (const char* line : {"[page-1] 이미지 디코딩 실패 → aborted 이동: JPEG decoding failed: ",
                           "[page-1] 이미지 디코딩 실패 → aborted 이동: PNG decoding failed: "}) {
    EXPECT_TRUE(child->wait_for_output(line, 10s)) << line << "\n" << child->output();
  }
  EXPECT_EQ(child->output().find("[page-1] 인쇄 완료 [a-corrupt]"), std::string::npos) << child->output();
  std::map<std::string, std::string> status;
  for (const auto& r : server.requests()) status[r.target] = r.body;
  ASSERT_EQ(status.size(), 3u);
  EXPECT_NE(status["/api/print/job/a-corrupt/status"].find(R"("status":"aborted")"), std::string::npos);
  EXPECT_NE(status["/api/print/job/b-truncated/status"].find(R"("reason":"이미지 디코딩 실패: PNG decoding failed)"),
            std::string::npos);
  EXPECT_NE(status["/api/print/job/c-good/status"].find(R"("status":"completed")"), std::string::npos);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
}

// A stop request ends the service between two copies of a long job, and a
// write the printer takes nothing of is given up after its write time-out
// (never cut short by the stop: a picture the line takes goes out whole).
// Either job is given back owing the copies not printed: those after the
// last cut, every copy when the first one stalled.
TEST_F(PrinterServiceTest, StopRequestEndsALongJobBetweenCopiesOrAfterAStalledWrite) {
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "write stalled" : "between copies");
    test::PtyPair pty;
    ASSERT_TRUE(pty.ok()) << pty.error();
    fs::remove(serial_dir / "COM4");
    ASSERT_TRUE(pty.link_as(serial_dir, "COM4"));
    auto profile = serial_profile("receipt-1", "COM4");
    // A picture of some 140 KB per copy fills the line's buffer at once.
    if (blocked) profile.print_width = 576;
    write_profiles({profile});
    const std::string id = blocked ? "tall" : "many";
    queue_job(id, blocked ? 200 : 1, R"("copies":99)");
    // A line that takes the start of the first copy, then nothing more.
    if (blocked) pty.set_read_rate(4000);
    auto child = start();
    if (blocked) {
      ASSERT_TRUE(pty.wait_for_bytes(1000, 30s)) << child->output();
      pty.pause_reading();
    } else {
      ASSERT_TRUE(pty.wait_until([](const std::string& b) { return !printed_copies(b).empty(); }, 30s));
    }
    auto asked = std::chrono::steady_clock::now();
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(20s), 0) << child->output();
    // The stalled write waits out its 5 s without progress.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, blocked ? 12s : 3s) << child->output();
    pty.resume_reading();
    auto back = read_queue_job(pending / (id + ".json"));
    ASSERT_TRUE(back) << child->output();
    const uint32_t printed = 99 - back->copies;
    if (blocked) {
      EXPECT_EQ(printed, 0u);
    } else {
      EXPECT_GE(printed, 1u);
      EXPECT_LT(printed, 99u);
    }
    std::string line = fmt::format("[receipt-1] 종료 요청으로 인쇄 중단 [{}]: {}/99매 인쇄 → 남은 {}매 claim 되돌림", id,
                                   printed, back->copies);
    if (blocked) line += " — COM 포트 전송 실패";
    EXPECT_NE(child->output().find(line), std::string::npos) << line << "\n" << child->output();
    if (!blocked) {
      // Read to a reset written after the service's last byte.
      ASSERT_EQ(::write(pty.slave_fd(), "\x1b@", 2), 2);
      ASSERT_TRUE(pty.wait_until([](const std::string& b) { return b.ends_with("\x1b@"); }, 10s));
      int cut = 0;
      for (auto [rows, n] : printed_copies(pty.received())) cut += n;
      EXPECT_EQ(cut, static_cast<int>(printed));
    }
    fs::remove(pending / (id + ".json"));
  }
}

// A profile whose id cannot end a claim name gets one warning at set-up and
// no worker, instead of a warning at every scan; the other printer works.
TEST_F(PrinterServiceTest, ProfileWithAnEmptyIdGetsOneWarningAndNoWorker) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM8"));
  write_profiles({serial_profile("", "COM8"), serial_profile("receipt-1", "COM8")});
  queue_job("a", 1);
  auto child = start();
  ASSERT_TRUE(child->wait_for_output("[receipt-1] 완료 [a]", 30s)) << child->output();
  // Two idle scans of the good worker at least, long enough for a loop to show.
  queue_job("b", 2);
  ASSERT_TRUE(child->wait_for_output("[receipt-1] 완료 [b]", 30s)) << child->output();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
  std::string log = child->output();
  EXPECT_NE(log.find("Printer 시작: 1개 워커"), std::string::npos) << log;
  const std::string warning = "WARN lumivista_printer: [] 프로파일 id 가 비었거나 파일 이름에 쓸 수 없음 → 워커 생성 스킵";
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
  EXPECT_EQ(log.find("claim 오류"), std::string::npos) << log;
}

// A receipt printer at a rate without a B-constant prints; the line runs at
// that rate.
TEST_F(PrinterServiceTest, ReceiptPrinterAtACustomBaudRatePrints) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM9"));
  write_profiles({serial_profile("receipt-1", "COM9", 14400)});
  queue_job("a", 1);
  auto child = start();
  ASSERT_TRUE(child->wait_for_output("[receipt-1] 완료 [a]", 30s)) << child->output();
  EXPECT_EQ(printed_copies(pty.received()), (std::map<uint32_t, int>{{17, 1}}));
  struct termios2 line{};
  ASSERT_EQ(::ioctl(pty.slave_fd(), TCGETS2, &line), 0);
  EXPECT_EQ(line.c_ospeed, 14400u);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
}

// After a run, no settings, key or profile file in the data folder can be
// read by others: the operator's PIN hash and passwords, the printers.
TEST_F(PrinterServiceTest, DataFolderKeepsItsSettingsFromOthers) {
  test::ScopedEnv env("ProgramData", program_data.c_str());
  DisplaySettings settings;
  settings.wifi_password = "secret";
  ASSERT_TRUE(DisplaySettings::save(settings));
  auto child = start();
  ASSERT_TRUE(child->wait_for_output("Printer 시작:", 20s)) << child->output();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
  ASSERT_TRUE(fs::exists(data / "printers.json"));
  std::vector<std::string> readable;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IROTH)) {
      readable.push_back(e.path().string());
    }
  }
  EXPECT_TRUE(readable.empty()) << fmt::format("{}", fmt::join(readable, "\n"));
}

}  // namespace
}  // namespace lumivista
