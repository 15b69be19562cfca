// A job whose print outlasts the age at which the queue's clean-up gives back
// a claim: the real printer service, its clean-up every half second, a job of
// several copies on a receipt printer (a pty) that takes its bytes slowly.
// The claim in hand is its worker's, however long the print lasts and
// wherever the wall clock jumps meanwhile, so the job goes out as many times
// as it asked and is filed once; a claim a killed service left is still
// given back once it is old enough, and printed once.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fakes/pty_pair.hpp"
#include "printer_service/service_fixture.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::printed_copies;

using Env = std::vector<std::pair<std::string, std::string>>;

constexpr uint32_t kCopies = 6;
// Job picture 2000: some 16 KB a copy, on a line that takes 16 KB a second.
constexpr int kPicture = 2000;
constexpr size_t kLineRate = 16000;
const Env kEveryHalfSecond = {{"LUMIVISTA_PRINTER_MAINTENANCE_MS", "500"}};

class LongPrint : public test::PrinterServiceTest {
 protected:
  void SetUp() override {
    test::PrinterServiceTest::SetUp();
    write_profiles({test::serial_profile("receipt-1", "COM4")});
    queue_job("job", kPicture, fmt::format(R"("copies":{})", kCopies));
  }

  // A printer on COM4 from now on, in place of any earlier one.
  std::unique_ptr<test::PtyPair> plug_printer() {
    auto pty = std::make_unique<test::PtyPair>();
    EXPECT_TRUE(pty->ok()) << pty->error();
    std::error_code ec;
    fs::remove(serial_dir / "COM4", ec);
    EXPECT_TRUE(pty->link_as(serial_dir, "COM4"));
    return pty;
  }

  static int copies_of(const test::PtyPair& pty) {
    int n = 0;
    for (auto [rows, copies] : printed_copies(pty.received())) n += copies;
    return n;
  }

  // Every copy that reached the printer, read to a reset written after the
  // bytes of a service that has ended.
  static int copies_sent(test::PtyPair& pty) {
    pty.set_read_rate(0);
    EXPECT_EQ(::write(pty.slave_fd(), "\x1b@", 2), 2);
    EXPECT_TRUE(pty.wait_until([](const std::string& b) { return b.ends_with("\x1b@"); }, 10s));
    return copies_of(pty);
  }

  void expect_filed_once() const {
    EXPECT_EQ(jobs_in("done"), std::set<std::string>{"job"});
    EXPECT_TRUE(fs::exists(data / "done" / "job.png"));
    EXPECT_TRUE(fs::is_empty(pending));
  }
};

struct Case {
  const char* name;
  Env env;
  // When the print must still be going on.
  std::chrono::milliseconds lasts_past;
};

class LongPrints : public LongPrint, public ::testing::WithParamInterface<Case> {};

TEST_P(LongPrints, PutExactlyTheirCopiesOnTheWireAndAreFiledOnce) {
  auto pty = plug_printer();
  pty->set_read_rate(kLineRate);
  service_env = kEveryHalfSecond;
  service_env.insert(service_env.end(), GetParam().env.begin(), GetParam().env.end());
  const auto started = std::chrono::steady_clock::now();
  auto service = start();
  // Filed, printing a second time, or failing to file.
  ASSERT_TRUE(test::eventually(
      [&] {
        return !jobs_in("done").empty() || copies_of(*pty) > static_cast<int>(kCopies) ||
               service->output().find("done 이동 실패") != std::string::npos;
      },
      90s))
      << service->output();
  const auto took = std::chrono::steady_clock::now() - started;
  // A job whose filing failed may be printed again: long enough to see it.
  if (service->output().find("done 이동 실패") != std::string::npos) {
    test::eventually([&] { return copies_of(*pty) > static_cast<int>(kCopies); }, 5s);
  }
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(20s), 0) << service->output();
  const std::string log = service->output();

  EXPECT_EQ(copies_sent(*pty), static_cast<int>(kCopies)) << log;
  expect_filed_once();
  EXPECT_EQ(log.find("고아 inflight 복원"), std::string::npos) << log;
  EXPECT_EQ(log.find("pending 정리"), std::string::npos) << log;
  EXPECT_NE(log.find("[receipt-1] 완료 [job]"), std::string::npos) << log;
  EXPECT_GT(took, GetParam().lasts_past) << "the print was through too soon to show anything\n" << log;
}

INSTANTIATE_TEST_SUITE_P(
    PrinterService, LongPrints,
    ::testing::Values(
        // The claim outlives a claim age of one second several times over.
        Case{"PastTheClaimAge", {{"LUMIVISTA_PRINTER_CLAIM_AGE_MS", "1000"}}, 3s},
        // Two seconds into the print the wall clock jumps ten minutes, past
        // the claim age, or two hours, past the hour after which `pending`
        // drops what was written before.
        Case{"WallClockJumpsPastTheClaimAge",
             {{"LUMIVISTA_PRINTER_CLOCK_OFFSET_MS", "600000"}, {"LUMIVISTA_PRINTER_CLOCK_OFFSET_AFTER_MS", "2000"}},
             3s},
        Case{"WallClockJumpsPastTheHour",
             {{"LUMIVISTA_PRINTER_CLOCK_OFFSET_MS", "7200000"}, {"LUMIVISTA_PRINTER_CLOCK_OFFSET_AFTER_MS", "2000"}},
             3s}),
    [](const auto& info) { return std::string(info.param.name); });

// Killed in the middle of its print, the service leaves its claim; the next
// run gives it back once it is a second old and prints the job, once.
TEST_F(LongPrint, AClaimAKilledServiceLeftIsGivenBackAfterItsAgeAndPrintedOnce) {
  const fs::path claim = pending / "job.json.inflight_receipt-1";
  {
    auto pty = plug_printer();
    pty->set_read_rate(kLineRate);
    auto killed = start();
    ASSERT_TRUE(test::eventually([&] { return copies_of(*pty) >= 1; }, 60s)) << killed->output();
    killed->signal(SIGKILL);
    killed->wait(10s);
    ASSERT_TRUE(fs::exists(claim)) << killed->output();
  }

  auto pty = plug_printer();
  service_env = kEveryHalfSecond;
  service_env.emplace_back("LUMIVISTA_PRINTER_CLAIM_AGE_MS", "1000");
  auto again = start();
  ASSERT_TRUE(again->wait_for_output("[receipt-1] 완료 [job]", 60s)) << again->output();
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(20s), 0) << again->output();
  EXPECT_NE(again->output().find(fmt::format("고아 inflight 복원: {} → {}", claim.string(), (pending / "job.json").string())),
            std::string::npos)
      << again->output();
  EXPECT_EQ(copies_sent(*pty), static_cast<int>(kCopies)) << again->output();
  expect_filed_once();
}

}  // namespace
}  // namespace lumivista
