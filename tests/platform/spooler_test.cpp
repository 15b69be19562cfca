// The RAW document sequence against a fake spooler (failing steps), and real
// raw jobs through the private CUPS daemon to an AppSocket listener.
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "fakes/capture_listener.hpp"
#include "fakes/cups_queue.hpp"
#include "fakes/fake_spooler.hpp"
#include "platform/spooler.hpp"

namespace lumivista {
namespace {

using test::CaptureListener;
using test::CupsQueue;
using test::FakeSpooler;
using Step = FakeSpooler::Step;

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

#define LV_REQUIRE_CUPS() ASSERT_TRUE(test::cups_server_set()) << test::kNoCupsMessage

TEST(SpoolerJob, SendsOneRawDocumentInTheSpoolersOrder) {
  FakeSpooler spooler;
  spooler.printers = {"Label"};
  log::Capture logs;
  {
    auto handle = open_spooler_printer("Label", spooler);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(send_raw_spooler_job(*handle, "LumiVista Print Job", as_bytes("0123456789")));
  }
  EXPECT_EQ(spooler.calls, (std::vector<std::string>{"open Label", "start_document LumiVista Print Job",
                                                     "start_page", "write 10", "end_page", "end_document",
                                                     "close"}));
  EXPECT_EQ(spooler.written, "0123456789");
  EXPECT_TRUE(logs.contains("Windows Spooler 인쇄 전송 완료: 10 bytes"));
}

TEST(SpoolerJob, AFailedStepGivesItsTextAndWithdrawsTheDocument) {
  struct Case {
    Step step;
    std::optional<size_t> short_write;
    const char* text;
    bool cancelled;
  };
  const Case cases[] = {
      {Step::StartDocument, {}, "StartDocPrinter 실패", false},
      {Step::StartPage, {}, "StartPagePrinter 실패", true},
      {Step::Write, {}, "WritePrinter 실패", true},
      {Step::None, 3, "WritePrinter: 일부만 전송됨 (3/10)", true},
      {Step::EndPage, {}, "EndPagePrinter 실패", true},
      {Step::EndDocument, {}, "EndDocPrinter 실패", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeSpooler spooler;
    spooler.printers = {"Label"};
    spooler.failing_step = c.step;
    spooler.short_write = c.short_write;
    {
      auto handle = open_spooler_printer("Label", spooler);
      ASSERT_TRUE(handle);
      auto st = send_raw_spooler_job(*handle, "doc", as_bytes("0123456789"));
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().chain(), std::vector<std::string>{c.text});
    }
    auto& calls = spooler.calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "cancel_document"), c.cancelled ? 1 : 0);
    EXPECT_EQ(calls.back(), "close");
  }
}

TEST(SpoolerJob, AnUnknownPrinterFailsToOpen) {
  FakeSpooler spooler;
  auto handle = open_spooler_printer("Nope", spooler);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().chain(),
            (std::vector<std::string>{"프린터 열기 실패 (OpenPrinterW)", "The printer name is invalid."}));
}

TEST(CupsSpooler, ARawJobArrivesByteForByte) {
  LV_REQUIRE_CUPS();
  CaptureListener printer;
  ASSERT_TRUE(printer.ok());
  CupsQueue queue(printer.port());
  ASSERT_TRUE(queue.ok()) << queue.error();
  std::string bytes;
  for (int round = 0; round < 300; ++round) {
    for (int v = 0; v < 256; ++v) bytes.push_back(static_cast<char>(v));
  }
  {
    auto handle = open_spooler_printer(queue.name());
    ASSERT_TRUE(handle) << handle.error().full();
    auto st = send_raw_spooler_job(*handle, "LumiVista Print Job", as_bytes(bytes));
    ASSERT_TRUE(st) << st.error().full();
  }
  ASSERT_TRUE(printer.wait_for_connections(1, std::chrono::seconds(30)));
  EXPECT_EQ(printer.connections().at(0), bytes);
}

TEST(CupsSpooler, UnknownAndInvalidNamesDoNotOpen) {
  LV_REQUIRE_CUPS();
  // An empty name must not fall back to the default printer.
  for (const char* name : {"lv_no_such_queue", "", "a/b"}) {
    auto handle = open_spooler_printer(name);
    ASSERT_FALSE(handle) << name;
    EXPECT_EQ(handle.error().to_string(), "프린터 열기 실패 (OpenPrinterW)");
    EXPECT_GE(handle.error().chain().size(), 2u);
  }
}

TEST(CupsSpooler, ARefusedJobLeavesNothingQueued) {
  LV_REQUIRE_CUPS();
  CaptureListener printer;
  CupsQueue queue(printer.port());
  ASSERT_TRUE(queue.ok()) << queue.error();
  ASSERT_TRUE(queue.reject_jobs());
  auto handle = open_spooler_printer(queue.name());
  ASSERT_TRUE(handle) << handle.error().full();
  auto st = send_raw_spooler_job(*handle, "LumiVista Print Job", as_bytes("payload"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "StartDocPrinter 실패");
  EXPECT_EQ(queue.active_jobs(), 0);
}

TEST(CupsSpooler, AWithdrawnHalfSentDocumentIsCancelledUnprinted) {
  LV_REQUIRE_CUPS();
  CaptureListener printer;
  CupsQueue queue(printer.port());
  ASSERT_TRUE(queue.ok()) << queue.error();
  auto p = Spooler::system().open(queue.name());
  ASSERT_TRUE(p) << p.error().full();
  ASSERT_TRUE((*p)->start_document("half"));
  ASSERT_TRUE((*p)->start_page());
  ASSERT_TRUE((*p)->write(as_bytes("first half only")));
  EXPECT_EQ(queue.active_jobs(), 1);
  (*p)->cancel_document();
  EXPECT_EQ(queue.active_jobs(), 0);
  EXPECT_TRUE(printer.connections().empty());
}

}  // namespace
}  // namespace lumivista
