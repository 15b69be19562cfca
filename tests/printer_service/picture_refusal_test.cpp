// Pictures a receipt printer can never print at its width, through the real
// service with pty printers and a push server: each is filed under `aborted`
// and reported once, unless another printer that takes the job can print
// it, and a printer that is only missing its port still gets its job back.
#include <gtest/gtest.h>

#include <signal.h>

#include "fakes/fake_push_print_server.hpp"
#include "fakes/pty_pair.hpp"
#include "printer_service/service_fixture.hpp"

namespace lumivista {
namespace {

using namespace std::chrono_literals;
using test::png_of;
using test::PrinterServiceTest;
using test::printed_copies;
using test::serial_profile;

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The status reports the server got, by job id.
std::map<std::string, std::vector<std::string>> reports_by_job(const test::FakePushPrintServer& server) {
  std::map<std::string, std::vector<std::string>> out;
  const std::string prefix = "/api/print/job/";
  for (const auto& r : server.requests()) {
    if (!r.target.starts_with(prefix) || !r.target.ends_with("/status")) continue;
    out[r.target.substr(prefix.size(), r.target.size() - prefix.size() - 7)].push_back(r.body);
  }
  return out;
}

class PictureRefusal : public PrinterServiceTest {
 protected:
  void queue_picture(const std::string& id, const std::string& png, const std::string& extra) {
    put_whole(pending / (id + ".png"), png);
    queue_record(id, (pending / (id + ".png")).string(), extra);
  }
};

TEST_F(PictureRefusal, APictureTheOnlyPrinterCanNeverPrintIsFiledAndReportedOnceAndTheNextJobPrints) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM3"));
  write_profiles({serial_profile("receipt-1", "COM3")});
  test::FakePushPrintServer server;
  const std::string push = fmt::format(R"("server_url":"{}")", server.server_url());
  // At 64 dots: 3000x1 comes to no rows, 4x5000 to 80,000 rows, past the
  // raster header's 65,535.
  queue_picture("a-no-rows", png_of(3000, 1), push);
  queue_picture("b-too-tall", png_of(4, 5000), push);
  queue_job("c-good", 3, push);

  auto child = start();
  ASSERT_TRUE(test::eventually([&] { return jobs_in("aborted").size() == 2; }, 20s)) << child->output();
  EXPECT_EQ(jobs_in("aborted"), (std::set<std::string>{"a-no-rows", "b-too-tall"}));
  ASSERT_TRUE(child->wait_for_output("[receipt-1] 완료 [c-good]", 30s)) << child->output();
  EXPECT_EQ(jobs_in("done"), std::set<std::string>{"c-good"});
  ASSERT_TRUE(pty.wait_until([](const std::string& b) { return !printed_copies(b).empty(); }, 10s));
  EXPECT_EQ(printed_copies(pty.received()), (std::map<uint32_t, int>{{16 + 3, 1}}));

  ASSERT_TRUE(server.wait_for_requests(3, 10s));
  const auto reports = reports_by_job(server);
  const std::map<std::string, std::vector<std::string>> want = {
      {"a-no-rows",
       {R"({"deviceId":"","printer_id":"receipt-1","reason":"이미지 처리 실패: 3000x1 를 폭 64px 로 줄이면 높이가 0","status":"aborted"})"}},
      {"b-too-tall",
       {R"({"deviceId":"","printer_id":"receipt-1","reason":"래스터 이미지 높이 80000px 이 ESC/POS 헤더 한도 65535 를 넘음","status":"aborted"})"}},
      {"c-good", {R"({"deviceId":"","printer_id":"receipt-1","status":"completed"})"}},
  };
  EXPECT_EQ(reports, want);
  const std::string log = child->output();
  EXPECT_EQ(count_of(log, "[receipt-1] 이 프린터로 인쇄할 수 없는 이미지 → aborted 이동: "), 2u) << log;
  EXPECT_EQ(count_of(log, "job 처리 실패"), 2u) << log;
  EXPECT_EQ(count_of(log, "claim 되돌림"), 0u) << log;
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
}

// The narrow printer leaves the picture to the wide one, which prints it
// once its port is there (until then each try is a print failure, given back
// as always); a picture neither can print is filed once both refused it.
TEST_F(PictureRefusal, APictureOnePrinterCannotPrintIsPrintedByAnotherThatTakesTheJob) {
  test::PtyPair narrow_line, wide_line;
  ASSERT_TRUE(narrow_line.ok()) << narrow_line.error();
  ASSERT_TRUE(wide_line.ok()) << wide_line.error();
  ASSERT_TRUE(narrow_line.link_as(serial_dir, "COM3"));
  auto wide = serial_profile("wide", "COM4");
  wide.print_width = 576;
  write_profiles({serial_profile("narrow", "COM3"), wide});
  test::FakePushPrintServer server;
  const std::string push = fmt::format(R"("server_url":"{}")", server.server_url());
  // 200x1 has no rows at 64 dots and 2 at 576; 3000x1 has none at either.
  queue_picture("a-wide-only", png_of(200, 1), push);
  queue_picture("b-nowhere", png_of(3000, 1), push);

  auto child = start();
  const std::string left_to_wide =
      "[narrow] 이 프린터로 인쇄할 수 없는 이미지 → 다른 프린터에 claim 되돌림: 이미지 처리 실패: 200x1 를 폭 64px 로 "
      "줄이면 높이가 0";
  ASSERT_TRUE(test::eventually([&] { return jobs_in("aborted") == std::set<std::string>{"b-nowhere"}; }, 20s))
      << child->output();
  ASSERT_TRUE(child->wait_for_output(left_to_wide, 20s)) << child->output();
  ASSERT_TRUE(child->wait_for_output("[wide] 인쇄 실패 → claim 되돌림: COM 포트 열기 실패", 20s)) << child->output();
  ASSERT_TRUE(wide_line.link_as(serial_dir, "COM4"));
  ASSERT_TRUE(child->wait_for_output("[wide] 완료 [a-wide-only]", 30s)) << child->output();
  EXPECT_EQ(jobs_in("done"), std::set<std::string>{"a-wide-only"});
  EXPECT_EQ(printed_copies(wide_line.received()), (std::map<uint32_t, int>{{2, 1}}));
  EXPECT_EQ(narrow_line.received(), "");

  ASSERT_TRUE(server.wait_for_requests(2, 10s));
  auto reports = reports_by_job(server);
  ASSERT_EQ(reports["a-wide-only"].size(), 1u);
  EXPECT_EQ(reports["a-wide-only"][0], R"({"deviceId":"","printer_id":"wide","status":"completed"})");
  ASSERT_EQ(reports["b-nowhere"].size(), 1u);
  EXPECT_NE(reports["b-nowhere"][0].find(R"("reason":"이미지 처리 실패: 3000x1 를 폭 )"), std::string::npos)
      << reports["b-nowhere"][0];
  EXPECT_NE(reports["b-nowhere"][0].find(R"("status":"aborted")"), std::string::npos);
  // Each printer refused each picture once.
  const std::string log = child->output();
  EXPECT_EQ(count_of(log, "200x1 를 폭 64px"), 1u) << log;
  EXPECT_EQ(count_of(log, "3000x1 를 폭 64px"), 1u) << log;
  EXPECT_EQ(count_of(log, "3000x1 를 폭 576px"), 1u) << log;
  EXPECT_EQ(count_of(log, "이 프린터로 인쇄할 수 없는 이미지 → aborted 이동: 이미지 처리 실패: 3000x1"), 1u) << log;
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(10s), 0);
}

}  // namespace
}  // namespace lumivista
