// The printer service asked to end while a job of several copies prints, by
// SIGTERM or by another copy taking its lock file over: the copy in hand goes
// out whole, the job goes back owing only the copies not yet printed, and the
// next run prints those, so the job reaches the printer as many times as it
// asked and is filed once. On a receipt printer (a pty) and on the photo
// printer's emulated device (a held CUPS queue keeps every page it was sent).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "fakes/pty_pair.hpp"
#include "print_queue/queue.hpp"
#include "printer_service/service_fixture.hpp"
#include "support/cups_printer.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::printed_copies;

enum class Printer { Receipt, Photo };
enum class Stop { Sigterm, LockTakenOver };

struct StopCase {
  Printer printer;
  Stop stop;
};

// One job of this many copies; the stop comes once the first is out.
constexpr uint32_t kCopies = 4;

class StopBetweenCopies : public test::PrinterServiceTest, public ::testing::WithParamInterface<StopCase> {
 protected:
  // What reached the printer of the case so far, in copies.
  int copies_out() const {
    if (GetParam().printer == Printer::Photo) return cups->queue.active_jobs();
    int n = 0;
    for (auto [rows, copies] : printed_copies(pty.received())) n += copies;
    return n;
  }
  // Every copy a service that has ended sent: a held queue keeps each page
  // the moment it is sent; the line is read to a reset written after the
  // service's bytes.
  int copies_sent() {
    if (GetParam().printer == Printer::Receipt) {
      EXPECT_EQ(::write(pty.slave_fd(), "\x1b@", 2), 2);
      EXPECT_TRUE(pty.wait_until([](const std::string& b) { return b.ends_with("\x1b@"); }, 10s));
    }
    return copies_out();
  }

  void stop(test::ChildProcess& child) {
    if (GetParam().stop == Stop::Sigterm) {
      child.signal(SIGTERM);
      return;
    }
    taker = take_over_lock();
    ASSERT_TRUE(taker.valid());
    const std::string gave_way = fmt::format("실행 잠금 파일이 바뀌어 다른 실행이 잡음 (pid={})", ::getpid());
    ASSERT_TRUE(child.wait_for_output(gave_way, 10s)) << child.output();
  }

  test::PtyPair pty;
  std::optional<test::CupsPrinter> cups;  // the photo printer's
  platform::Descriptor taker;
};

TEST_P(StopBetweenCopies, FinishesTheCopyInHandAndTheNextRunPrintsOnlyTheCopiesOwed) {
  const bool photo = GetParam().printer == Printer::Photo;
  if (photo) {
    cups.emplace();
    ASSERT_TRUE(cups->ready());
    ASSERT_TRUE(cups->queue.hold(true));
    write_profiles({PrinterProfile::create("photo-1", "포토", PrinterModel::DnpDs620,
                                           Connection{Connection::WinSystem{cups->queue.name()}})});
    // A page of grain, slow to render and to encode, so the stop comes while
    // a later copy is in hand.
    image::Image grain = image::Image::filled(1800, 2400, 3, 0);
    for (size_t i = 0; i < grain.data.size(); ++i) grain.data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    auto png = image::encode_png(grain);
    ASSERT_TRUE(png);
    put_whole(pending / "job.png", *png);
    queue_record("job", (pending / "job.png").string(),
                 fmt::format(R"("copies":{},"paper_type":"ds620","paper_size":"6x8")", kCopies));
  } else {
    ASSERT_TRUE(pty.ok()) << pty.error();
    ASSERT_TRUE(pty.link_as(serial_dir, "COM4"));
    write_profiles({test::serial_profile("receipt-1", "COM4")});
    // Some 16 KB a copy on a line that takes 16 KB a second.
    queue_job("job", 2000, fmt::format(R"("copies":{})", kCopies));
    pty.set_read_rate(16000);
  }
  const fs::path record = pending / "job.json";
  const auto written = fs::last_write_time(record);

  auto first = start();
  ASSERT_TRUE(test::eventually([&] { return copies_out() >= 1; }, 60s)) << first->output();
  stop(*first);
  EXPECT_EQ(first->wait(60s), 0) << first->output();
  pty.set_read_rate(0);
  const std::string first_log = first->output();

  // Given back owing the rest, under the producer's time.
  const int printed = copies_sent();
  ASSERT_GE(printed, 1);
  ASSERT_LT(printed, static_cast<int>(kCopies)) << "the job was through before the stop came\n" << first_log;
  const uint32_t owed = kCopies - static_cast<uint32_t>(printed);
  auto back = read_queue_job(record);
  ASSERT_TRUE(back) << first_log;
  EXPECT_EQ(back->copies, owed);
  EXPECT_EQ(back->image_path, (pending / "job.png").string());
  EXPECT_EQ(fs::last_write_time(record), written);
  EXPECT_NE(first_log.find(fmt::format("종료 요청으로 인쇄 중단 [job]: {}/{}매 인쇄 → 남은 {}매 claim 되돌림", printed,
                                       kCopies, owed)),
            std::string::npos)
      << first_log;

  taker = platform::Descriptor();
  auto second = start();
  ASSERT_TRUE(second->wait_for_output(fmt::format("[{}] 완료 [job]", photo ? "photo-1" : "receipt-1"), 60s))
      << second->output();
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(20s), 0) << second->output();
  EXPECT_EQ(copies_sent(), static_cast<int>(kCopies)) << first_log << second->output();
  EXPECT_EQ(jobs_in("done"), std::set<std::string>{"job"});
  EXPECT_TRUE(jobs_in("pending").empty());
  EXPECT_NE(second->output().find(fmt::format("인쇄 시작 [job] img={} copies={}", (pending / "job.png").string(), owed)),
            std::string::npos)
      << second->output();
}

INSTANTIATE_TEST_SUITE_P(
    PrintersAndStops, StopBetweenCopies,
    ::testing::Values(StopCase{Printer::Receipt, Stop::Sigterm}, StopCase{Printer::Receipt, Stop::LockTakenOver},
                      StopCase{Printer::Photo, Stop::Sigterm}, StopCase{Printer::Photo, Stop::LockTakenOver}),
    [](const auto& info) {
      return std::string(info.param.printer == Printer::Receipt ? "Receipt" : "Photo") +
             (info.param.stop == Stop::Sigterm ? "Sigterm" : "LockTakenOver");
    });

}  // namespace
}  // namespace lumivista
