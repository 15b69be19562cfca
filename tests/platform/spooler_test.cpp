// The RAW and the submitted document sequences against a fake spooler
// (failing steps), and real jobs through the private CUPS daemon to an
// AppSocket listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/log.hpp"
#include "fakes/fake_spooler.hpp"
#include "platform/spooler.hpp"
#include "support/cups_printer.hpp"

namespace lumivista {
namespace {

using test::CupsPrinter;
using test::FakeSpooler;
using Step = FakeSpooler::Step;

// A view without a copy: the text must outlive the span, and no terminating zero is included.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A reader that gives `chunks` one by one, then fails when `fail_at_end`.
SpoolerDocumentReader chunk_reader(std::vector<std::string> chunks, bool fail_at_end = false) {
  // The closure owns the chunks and its position, hence mutable: each call gives the next chunk,
  // and zero bytes mean the end. With fail_at_end the error comes after the last chunk, when part
  // of the document has already been sent.
  return [chunks = std::move(chunks), fail_at_end, next = size_t{0}](std::span<uint8_t> buffer) mutable
         -> Result<size_t> {
    if (next == chunks.size()) {
      if (fail_at_end) return fail("Input/output error");
      return size_t{0};
    }
    const std::string& c = chunks[next++];
    // The copy does not look at the buffer's size, so a chunk must fit in it.
    std::copy(c.begin(), c.end(), buffer.begin());
    return c.size();
  };
}

// ASSERT_TRUE returns from the function it stands in, so this belongs directly in a test body,
// ahead of the first use of the daemon.
#define LV_REQUIRE_CUPS() ASSERT_TRUE(test::cups_server_set()) << test::kNoCupsMessage

TEST(SpoolerJob, SendsOneRawDocumentInTheSpoolersOrder) {
  FakeSpooler spooler;
  spooler.printers = {"Label"};
  log::Capture logs;
  {
    // The inner block destroys the handle before the calls are compared; that is what puts "close"
    // at the end of the list.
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
  // A document that never started has nothing to withdraw, so the first case alone expects no
  // cancel; even a failed end_document is followed by one. The short write has no failing step:
  // the call succeeds but takes 3 of 10 bytes, and the count turns it into an error.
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
      // The chain holds this one text, without the spooler's own reason below it, unlike the
      // chains of submit_spooler_document.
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
  // The fake knows no printers here. The chain runs from the outer text to the cause.
  EXPECT_EQ(handle.error().chain(),
            (std::vector<std::string>{"프린터 열기 실패 (OpenPrinterW)", "The printer name is invalid."}));
}

TEST(SpoolerDocumentJob, SendsTheDocumentWithItsOptionsInChunks) {
  FakeSpooler spooler;
  spooler.printers = {"Photo"};
  spooler.next_job_id = 41;
  const SpoolerDocument doc{"LumiVista DS620", "page.png", "image/png", {{"media", "Custom.4x6in"}, {"copies", "2"}}};
  // Ten bytes over 64 KiB, so the document goes out as one full write of 65536 and a second of 10.
  std::string bytes(65536 + 10, 'x');
  auto id = submit_spooler_bytes("Photo", doc, as_bytes(bytes), spooler);
  ASSERT_TRUE(id) << id.error().full();
  EXPECT_EQ(*id, 41);
  EXPECT_EQ(spooler.calls, (std::vector<std::string>{"open Photo", "start_document LumiVista DS620", "start_page",
                                                     "write 65536", "write 10", "end_page", "end_document",
                                                     "close"}));
  EXPECT_EQ(spooler.written, bytes);
  ASSERT_EQ(spooler.documents.size(), 1u);
  EXPECT_EQ(spooler.documents[0].name, "page.png");
  EXPECT_EQ(spooler.documents[0].format, "image/png");
  EXPECT_EQ(spooler.documents[0].options, doc.options);
}

TEST(SpoolerDocumentJob, AFailedStepNamesTheCallAndWithdrawsTheJob) {
  struct Case {
    std::set<std::string> printers;
    Step step;
    std::optional<size_t> short_write;
    bool reader_fails;
    std::vector<std::string> chain;
    bool cancelled;
  };
  // Opening the printer and starting the document both report cupsCreateJob, as do end_page and
  // end_document with cupsFinishDocument. The job number appears in the text once a job exists,
  // and from that point on a failure must also cancel it, so the first two cases expect no cancel.
  const std::vector<Case> cases = {
      {{}, Step::None, {}, false, {"cupsCreateJob (Photo)", "The printer name is invalid."}, false},
      {{"Photo"}, Step::StartDocument, {}, false, {"cupsCreateJob (Photo)", "fake spooler refused the step"}, false},
      {{"Photo"}, Step::StartPage, {}, false, {"cupsStartDocument (Photo job 1)", "fake spooler refused the step"},
       true},
      {{"Photo"}, Step::Write, {}, false, {"cupsWriteRequestData (Photo job 1)", "fake spooler refused the step"},
       true},
      {{"Photo"}, Step::None, 3, false, {"cupsWriteRequestData (Photo job 1)", "일부만 전송됨 (3/5)"}, true},
      {{"Photo"}, Step::None, {}, true, {"read (Photo job 1)", "Input/output error"}, true},
      {{"Photo"}, Step::EndPage, {}, false, {"cupsFinishDocument (Photo job 1)", "fake spooler refused the step"},
       true},
      {{"Photo"}, Step::EndDocument, {}, false, {"cupsFinishDocument (Photo job 1)", "fake spooler refused the step"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain.front());
    FakeSpooler spooler;
    spooler.printers = c.printers;
    spooler.failing_step = c.step;
    spooler.short_write = c.short_write;
    // The one chunk has five bytes, which gives the 3/5 of the short write. In the failing
    // reader's case it is written first, so the read error hits a half-sent document.
    auto id = submit_spooler_document("Photo", SpoolerDocument::raw("doc"), chunk_reader({"12345"}, c.reader_fails),
                                      spooler);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().chain(), c.chain);
    auto& calls = spooler.calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "cancel_document"), c.cancelled ? 1 : 0);
    // Ending the document could release a partial job for printing, so a failure at an earlier
    // step must not reach end_document.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "end_document"), c.step == Step::EndDocument ? 1 : 0);
  }
}

TEST(CupsSpooler, ARawJobArrivesByteForByte) {
  CupsPrinter cups;
  ASSERT_TRUE(cups.ready());
  // The names refer to the members of cups itself and not to copies, so they are valid as long as
  // it lives.
  auto& [printer, queue] = cups;
  std::string bytes;
  // 300 rounds of 256 values make 76800 bytes, more than 64 KiB. With every byte value present, a
  // filter that treated the data as text would show in the comparison.
  for (int round = 0; round < 300; ++round) {
    for (int v = 0; v < 256; ++v) bytes.push_back(static_cast<char>(v));
  }
  {
    auto handle = open_spooler_printer(queue.name());
    ASSERT_TRUE(handle) << handle.error().full();
    auto st = send_raw_spooler_job(*handle, "LumiVista Print Job", as_bytes(bytes));
    ASSERT_TRUE(st) << st.error().full();
  }
  // The daemon delivers the job after the send has returned, so the test has to wait for the
  // listener; 30 seconds is the limit, not a fixed delay.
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
    // The first text is fixed, but the reason below it depends on the name, so the test asks just
    // that there is one.
    EXPECT_GE(handle.error().chain().size(), 2u);
  }
}

TEST(CupsSpooler, ARefusedJobLeavesNothingQueued) {
  CupsPrinter cups;
  ASSERT_TRUE(cups.ready());
  auto& [printer, queue] = cups;
  // A queue that rejects jobs still opens; the refusal first shows when the document is started,
  // which is why the handle is asserted good before the send.
  ASSERT_TRUE(queue.reject_jobs());
  auto handle = open_spooler_printer(queue.name());
  ASSERT_TRUE(handle) << handle.error().full();
  auto st = send_raw_spooler_job(*handle, "LumiVista Print Job", as_bytes("payload"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "StartDocPrinter 실패");
  EXPECT_EQ(queue.active_jobs(), 0);
}

TEST(CupsSpooler, AWithdrawnHalfSentDocumentIsCancelledUnprinted) {
  CupsPrinter cups;
  ASSERT_TRUE(cups.ready());
  auto& [printer, queue] = cups;
  // The steps are called one by one because send_raw_spooler_job would run through to the end;
  // here the document must stop after its first write.
  auto p = Spooler::system().open(queue.name());
  ASSERT_TRUE(p) << p.error().full();
  ASSERT_TRUE((*p)->start_document(SpoolerDocument::raw("half")));
  ASSERT_TRUE((*p)->start_page());
  ASSERT_TRUE((*p)->write(as_bytes("first half only")));
  // Seeing one job first makes the zero after the cancel mean something: the job was there and was
  // withdrawn, not just never made.
  EXPECT_EQ(queue.active_jobs(), 1);
  (*p)->cancel_document();
  EXPECT_EQ(queue.active_jobs(), 0);
  EXPECT_TRUE(printer.connections().empty());
}

TEST(CupsSpooler, SubmittedDocumentsGoOnlyToKnownValidNames) {
  LV_REQUIRE_CUPS();
  // An empty name must not fall back to the default printer.
  for (const char* name : {"lv_no_such_queue", "", "a/b"}) {
    auto id = submit_spooler_bytes(name, SpoolerDocument::raw("doc"), as_bytes("payload"));
    ASSERT_FALSE(id) << name;
    // The name is put into the text as given, so the empty one reads "cupsCreateJob ()".
    EXPECT_EQ(id.error().to_string(), fmt::format("cupsCreateJob ({})", name));
    EXPECT_FALSE(spooler_printer_exists(name)) << name;
  }
}

TEST(CupsSpooler, AHalfSentSubmittedDocumentIsCancelledUnprinted) {
  CupsPrinter cups;
  ASSERT_TRUE(cups.ready());
  auto& [printer, queue] = cups;
  EXPECT_TRUE(spooler_printer_exists(queue.name()));
  auto names = Spooler::system().printer_names().value();
  EXPECT_NE(std::find(names.begin(), names.end(), queue.name()), names.end());

  // The reader fails after its one chunk, so submit_spooler_document has to withdraw the job by
  // itself; the test makes no cancel call of its own.
  auto id = submit_spooler_document(queue.name(), SpoolerDocument::raw("half"),
                                    chunk_reader({"first half only"}, true));
  ASSERT_FALSE(id);
  // The daemon chooses the job number, so the comparison stops just before it.
  EXPECT_TRUE(id.error().to_string().starts_with(fmt::format("read ({} job ", queue.name())))
      << id.error().full();
  EXPECT_EQ(queue.active_jobs(), 0);
  EXPECT_TRUE(printer.connections().empty());
}

}  // namespace
}  // namespace lumivista
