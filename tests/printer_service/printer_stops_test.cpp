// A receipt printer that stops reading for a while (out of paper, cover
// open) in the middle of a job, as the service meets it on a pty: each copy
// reaches the paper once and whole, and so does the next ticket, read as the
// printer reads them (a picture takes its declared size, whoever sent it).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>

#include <fmt/format.h>

#include "fakes/pty_pair.hpp"
#include "printer_service/service_fixture.hpp"
#include "support/own_pids.hpp"
#include "support/scoped_mounts.hpp"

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

  // Everything the service sent, read to a reset written after its last
  // byte (the reset of an earlier read stays in it).
  std::string wire() {
    const size_t at_least = pty.received().size() + 2;
    EXPECT_EQ(::write(pty.slave_fd(), "\x1b@", 2), 2);
    EXPECT_TRUE(pty.wait_until(
        [&](const std::string& b) { return b.size() >= at_least && b.ends_with("\x1b@"); }, 10s));
    return pty.received();
  }

  // Waits until jobs a and b are filed and ends the service; then every
  // copy reached the paper whole (`copies_of_a` of a, one of b), the one
  // picture cut short was completed blank, and each job was filed once.
  void expect_each_copy_whole_and_filed_once(test::ChildProcess& child, int copies_of_a) {
    ASSERT_TRUE(child.wait_for_output("[receipt-1] 완료 [a]", 60s)) << child.output();
    ASSERT_TRUE(child.wait_for_output("[receipt-1] 완료 [b]", 60s)) << child.output();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(20s), 0) << child.output();
    const test::WireRead read = test::read_wire(wire());
    EXPECT_FALSE(read.lost_at) << "the stream stopped being ESC/POS at byte " << read.lost_at.value_or(0);
    EXPECT_EQ(read.copies, (std::map<uint32_t, int>{{16 + kLong, copies_of_a}, {16 + kTicket, 1}}));
    EXPECT_EQ(read.completed_blank, 1);
    EXPECT_EQ(read.garbled, 0);
    EXPECT_EQ(read.replaced, 0);
    EXPECT_EQ(jobs_in("done"), (std::set<std::string>{"a", "b"}));
  }

  // Ends a first run that left job a's picture cut short; the printer reads
  // again and job a is out of the queue.
  void end_the_run_that_cut_a_short(test::ChildProcess& first) {
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(20s), 0) << first.output();
    pty.resume_reading();
    fs::remove(pending / "a.json");
    fs::remove(pending / "a.png");
  }

  // A first run that stops with job a's picture cut short, the printer
  // stopped, and ends: the record it leaves, the only one.
  fs::path leave_a_record() {
    write_profiles({test::serial_profile("receipt-1", "COM4")});
    queue_job("a", kLong);
    pty.pause_reading();
    auto first = start();
    EXPECT_TRUE(failed_prints(*first, 1)) << first->output();
    end_the_run_that_cut_a_short(*first);
    std::vector<fs::path> records;
    for (const auto& e : fs::directory_iterator(data / "serial_owed")) records.push_back(e.path());
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? fs::path() : records[0];
  }

  // The record with `blank_bytes` in place of its count, as a tool or a torn
  // disk could leave it.
  static void set_blank_bytes(const fs::path& record, const std::string& blank_bytes) {
    const std::string text = test::read_file(record);
    test::write_file(record, std::regex_replace(text, std::regex(R"("blank_bytes":[0-9]+)"),
                                                fmt::format(R"("blank_bytes":{})", blank_bytes)));
  }
  static uint64_t blank_bytes_in(const fs::path& record) {
    std::smatch m;
    const std::string text = test::read_file(record);
    EXPECT_TRUE(std::regex_search(text, m, std::regex(R"("blank_bytes":([0-9]+))"))) << text;
    return m.empty() ? 0 : std::stoull(m[1]);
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
  expect_each_copy_whole_and_filed_once(*child, 4);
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
  end_the_run_that_cut_a_short(*first);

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

// What the data folder's disk will not take when a picture is cut short: a
// disk full (in the same run, and across a restart of the service), or the
// record's folder read-only, as a file system remounted after errors leaves
// it. The next ticket comes out whole all the same, and each job is filed
// once.
enum class Trouble { FullDisk, FullDiskAndARestart, ReadOnlyFolder };

class ARecordTheDiskCannotTake : public PrinterThatStops, public ::testing::WithParamInterface<Trouble> {};

TEST_P(ARecordTheDiskCannotTake, TheNextTicketComesOutWholeAndEachJobIsFiledOnce) {
  if (std::string why = test::why_not_own_pids(); !why.empty()) {
    GTEST_SKIP() << "mounts over the data folder, which only a mount namespace of the test's own allows: " << why;
  }
  const Trouble trouble = GetParam();
  std::optional<test::SmallTmpfs> small;
  std::optional<test::ReadOnlyBind> read_only;
  if (trouble == Trouble::ReadOnlyFolder) {
    fs::create_directories(data / "serial_owed");
    read_only.emplace(data / "serial_owed");
    if (read_only->error() != 0) GTEST_SKIP() << "cannot bind a folder read-only: " << std::strerror(read_only->error());
  } else {
    small.emplace(data, "4m");
    if (small->error() != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(small->error());
    fs::create_directories(pending);
  }
  write_profiles({test::serial_profile("receipt-1", "COM4")});
  queue_job("a", kLong);
  queue_job("b", kTicket);
  pty.pause_reading();
  auto child = start();
  // The disk fills once job a's picture is on its way.
  ASSERT_TRUE(child->wait_for_output("[ESC/POS] 프린터 초기화 + 래스터 이미지 전송", 30s)) << child->output();
  if (small) {
    const std::string block(4096, 'x');
    std::FILE* filler = std::fopen((data / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  ASSERT_TRUE(failed_prints(*child, 1)) << child->output();
  if (trouble == Trouble::FullDiskAndARestart) {
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(20s), 0) << child->output();
    pty.resume_reading();
    child = start();
  } else {
    pty.resume_reading();
  }
  expect_each_copy_whole_and_filed_once(*child, 1);
}

INSTANTIATE_TEST_SUITE_P(Troubles, ARecordTheDiskCannotTake,
                         ::testing::Values(Trouble::FullDisk, Trouble::FullDiskAndARestart, Trouble::ReadOnlyFolder),
                         [](const auto& info) {
                           switch (info.param) {
                             case Trouble::FullDisk: return std::string("FullDisk");
                             case Trouble::FullDiskAndARestart: return std::string("FullDiskAndARestart");
                             case Trouble::ReadOnlyFolder: return std::string("ReadOnlyFolder");
                           }
                           return std::string();
                         });

// A record past the longest command the driver sends is refused: nothing
// goes to the printer, the line that fails the print names the record and
// why, and the service ends on SIGTERM as it always does.
TEST_F(PrinterThatStops, ARecordPastTheLongestCommandSendsNothingAndTheLineSaysWhy) {
  const fs::path record = leave_a_record();
  for (const std::string count : {"1000000000000", "9223372036854775808"}) {
    SCOPED_TRACE(count);
    set_blank_bytes(record, count);
    queue_job("b", kTicket);
    const size_t before = wire().size();
    auto child = start();
    ASSERT_TRUE(child->wait_for_output(
        fmt::format("[receipt-1] 인쇄 실패 → claim 되돌림: 끊긴 명령 기록 읽기 실패: {} — 빈 바이트 {} 가 드라이버가 "
                    "보내는 가장 긴 명령 536862728 바이트를 넘음",
                    record.string(), count),
        30s))
        << child->output();
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(20s), 0) << child->output();
    EXPECT_EQ(wire().size(), before + 2);
  }
}

// SIGTERM during a long completion ends the service in its usual time, and
// the record keeps what the line did not take: on a line that drops nothing,
// what came out and what is still owed make up the whole.
TEST_F(PrinterThatStops, ASigtermEndsALongCompletionAndTheRecordKeepsTheRest) {
  const fs::path record = leave_a_record();
  constexpr uint64_t kOwed = 2'000'000;  // half a minute at this line's pace
  set_blank_bytes(record, std::to_string(kOwed));
  queue_job("b", kTicket);
  const size_t before = wire().size();
  pty.set_read_rate(64000);
  auto child = start();
  ASSERT_TRUE(pty.wait_for_bytes(before + 100'000, 30s)) << child->output();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(20s), 0) << child->output();
  pty.set_read_rate(0);
  const size_t sent = wire().size() - 2 - before;
  EXPECT_EQ(blank_bytes_in(record), kOwed - sent);
  EXPECT_GT(sent, 100'000u);
  EXPECT_LT(sent, kOwed);
}

}  // namespace
}  // namespace lumivista
