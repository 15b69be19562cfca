// A receipt printer that stops reading for a while (out of paper, cover
// open) in the middle of a job, as the service meets it on a pty: each copy
// reaches the paper once and whole, and so does the next ticket, read as the
// printer reads them (a picture takes its declared size, whoever sent it).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fakes/pty_pair.hpp"
#include "printer_service/service_fixture.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::printed_copies;

// Job pictures of 16 + n rows, 64 dots wide: some 24 KB a copy, more than the
// line holds while the printer reads nothing.
constexpr int kLong = 2984;  // 3,000 rows
constexpr int kTicket = 7;   // 23 rows

class PrinterThatStops : public test::PrinterServiceTest {
 protected:
  void SetUp() override {
    PrinterServiceTest::SetUp();
    ASSERT_TRUE(pty.ok()) << pty.error();
    ASSERT_TRUE(pty.link_as(serial_dir, "COM4"));
  }

  // Starts the service with the printer reading, and stops the printer once
  // the first cut has reached it.
  std::unique_ptr<test::ChildProcess> start_until_the_first_cut() {
    pty.set_read_rate(64000);
    auto child = start();
    EXPECT_TRUE(pty.wait_until([](const std::string& b) { return !printed_copies(b).empty(); }, 30s))
        << child->output();
    pty.pause_reading();
    return child;
  }

  // Waits until the service has failed `n` prints in all.
  static bool failed_prints(const test::ChildProcess& child, size_t n) {
    return test::eventually(
        [&] {
          const std::string out = child.output();
          size_t seen = 0;
          for (size_t at = out.find("인쇄 실패 → claim 되돌림"); at != std::string::npos;
               at = out.find("인쇄 실패 → claim 되돌림", at + 1)) {
            ++seen;
          }
          return seen >= n;
        },
        60s);
  }

  // Everything the service sent, read to a reset written after its last byte.
  std::string wire() {
    EXPECT_EQ(::write(pty.slave_fd(), "\x1b@", 2), 2);
    EXPECT_TRUE(pty.wait_until([](const std::string& b) { return b.ends_with("\x1b@"); }, 10s));
    return pty.received();
  }

  test::PtyPair pty;
};

// The printer stops once the first copy of four is out, a one-ticket job is
// queued meanwhile, and every try during the stop fails (the job's, and the
// ticket's, which meets the picture cut short first); then it reads again.
TEST_F(PrinterThatStops, EachCopyReachesThePaperOnceAndTheNextTicketWhole) {
  write_profiles({test::serial_profile("receipt-1", "COM4")});
  queue_job("a", kLong, R"("copies":4)");
  auto child = start_until_the_first_cut();
  queue_job("b", kTicket);
  // The copy in hand stalls for the write time-out, then the next try too.
  ASSERT_TRUE(failed_prints(*child, 2)) << child->output();
  pty.set_read_rate(0);
  pty.resume_reading();
  ASSERT_TRUE(child->wait_for_output("[receipt-1] 완료 [a]", 60s)) << child->output();
  ASSERT_TRUE(child->wait_for_output("[receipt-1] 완료 [b]", 60s)) << child->output();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(20s), 0) << child->output();

  const test::WireRead read = test::read_wire(wire());
  EXPECT_FALSE(read.lost_at) << "the stream stopped being ESC/POS at byte " << read.lost_at.value_or(0);
  EXPECT_EQ(read.copies, (std::map<uint32_t, int>{{16 + kLong, 4}, {16 + kTicket, 1}}));
  EXPECT_EQ(read.completed_blank, 1);
  EXPECT_EQ(jobs_in("done"), (std::set<std::string>{"a", "b"}));
  const std::string out = child->output();
  EXPECT_NE(out.find("[receipt-1] 인쇄 실패 [a]: 1/4매 인쇄 → 남은 3매 claim 되돌림"), std::string::npos) << out;
  EXPECT_NE(out.find("이전 인쇄의 끊긴 명령 마무리 실패"), std::string::npos) << out;
  EXPECT_NE(out.find("[receipt-1] 인쇄 시작 [a] img=" + (pending / "a.png").string() + " copies=3"), std::string::npos)
      << out;
}

// A service that ends while the printer is stopped leaves the picture cut
// short; the next run completes it blank (a raster picture, a bit-image
// band) before another job's ticket.
class AfterARestart : public PrinterThatStops, public ::testing::WithParamInterface<PrinterModel> {};

TEST_P(AfterARestart, APictureCutShortIsCompletedBlankBeforeTheNextTicket) {
  auto profile = test::serial_profile("receipt-1", "COM4");
  profile.model = GetParam();
  write_profiles({profile});
  queue_job("a", kLong, R"("copies":2)");
  auto first = start_until_the_first_cut();
  ASSERT_TRUE(failed_prints(*first, 1)) << first->output();
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(20s), 0) << first->output();
  pty.resume_reading();
  fs::remove(pending / "a.json");
  fs::remove(pending / "a.png");

  queue_job("b", kTicket);
  auto second = start();
  ASSERT_TRUE(second->wait_for_output("[receipt-1] 완료 [b]", 30s)) << second->output();
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(20s), 0) << second->output();

  const bool bands = GetParam() == PrinterModel::BixolonSrp350III;
  const test::WireRead read = test::read_wire(wire());
  EXPECT_FALSE(read.lost_at) << "the stream stopped being ESC/POS at byte " << read.lost_at.value_or(0);
  // A bit image's rows come in bands of 24.
  const uint32_t ticket_rows = bands ? 24 : 16 + kTicket;
  EXPECT_EQ(read.copies, (std::map<uint32_t, int>{{16 + kLong, 1}, {ticket_rows, 1}}));
  EXPECT_EQ(read.completed_blank, 1);
  EXPECT_NE(second->output().find("[ESC/POS] 끊긴 명령 마무리: 빈 바이트 "), std::string::npos) << second->output();
}

INSTANTIATE_TEST_SUITE_P(PictureForms, AfterARestart,
                         ::testing::Values(PrinterModel::GenericEscPos, PrinterModel::BixolonSrp350III),
                         [](const auto& info) {
                           return std::string(info.param == PrinterModel::GenericEscPos ? "Raster" : "BitImage");
                         });

}  // namespace
}  // namespace lumivista
