// The SLCS label driver: the stream's exact bytes, the job through a real
// CUPS queue to an AppSocket listener, and the spooler's failures.
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "fakes/fake_spooler.hpp"
#include "image_proc/image.hpp"
#include "printer/win_spooler.hpp"
#include "support/cups_printer.hpp"
#include "support/picture_bytes.hpp"

namespace lumivista {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::pattern;
using test::png;

// Builds the binary part of an expected stream. The iterator pair sets the length, so the zero
// bytes of a bitmap header stay in the string instead of ending it.
std::string str(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }
std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Starts from the defaults and sets just the values a test varies. The name defaults to "Label",
// the printer that the fake spooler is given in the tests below.
BixolonConfig label(uint32_t w, uint32_t h, uint8_t density, uint8_t speed, std::string name = "Label") {
  BixolonConfig c = BixolonConfig::defaults();
  c.cups_printer_name = std::move(name);
  c.label_width = w;
  c.label_height = h;
  c.density = density;
  c.speed = speed;
  return c;
}

// Compares the whole stream, text commands and binary bitmap alike. After LD come four zero bytes,
// then the bytes per row and the number of rows, each as 16 bits with the low byte first: a
// 1200-dot row is 1200 / 8 = 150 = 0x96 bytes, so one such row gives 0x96, 0, 1, 0. A black dot is
// a 1 bit, a white one a 0 bit.
TEST(SlcsStream, CommandsHeaderAndRowsAreExact) {
  struct Case {
    BixolonConfig label;
    image::Image img;
    uint32_t copies;
    std::string expected;
  };
  const Case cases[] = {
      // Clamped density and speed; SW carries the label width, not the bitmap's;
      // a 10-dot row takes 2 bytes with its last 6 bits 0.
      {label(800, 1800, 25, 9), image::Image::filled(10, 2, 1, 0), 3,
       "@\r\nCB\r\nSTd\r\nSW800\r\nSL1800,20\r\nSS6\r\nSD20\r\nSOT\r\nLD" +
           str({0, 0, 0, 0, 2, 0, 2, 0, 0xFF, 0xC0, 0xFF, 0xC0}) + "CUTy\r\nP1,3\r\n"},
      // A white 1200-dot row: 150 zero bytes; copies 0 still sends P1,0.
      {label(1200, 1800, 14, 3), image::Image::filled(1200, 1, 1, 255), 0,
       "@\r\nCB\r\nSTd\r\nSW1200\r\nSL1800,20\r\nSS3\r\nSD14\r\nSOT\r\nLD" + str({0, 0, 0, 0, 0x96, 0, 1, 0}) +
           std::string(150, '\0') + "CUTy\r\nP1,0\r\n"},
  };
  for (const auto& c : cases) {
    auto stream = build_slcs_stream(c.label, c.img, c.copies);
    ASSERT_TRUE(stream);
    EXPECT_EQ(text(*stream), c.expected);
  }
  // The row count has 16 bits, so 65535 is its largest value and 65536 the first to fail. The
  // label itself is only 8 by 8: the limit is on the bitmap. A width of 1 keeps the picture small.
  auto tall = build_slcs_stream(label(8, 8, 14, 3), image::Image::filled(1, 65536, 1, 255), 1);
  ASSERT_FALSE(tall);
  EXPECT_EQ(tall.error().to_string(), "라벨 비트맵 높이 65536px 이 SLCS 헤더 한도 65535 를 넘음");
}

// The queue name goes in the connection and the label size in the print width and height. The
// profile sets no density or speed.
PrinterProfile label_profile(std::string printer_name, uint32_t w, uint32_t h) {
  PrinterProfile p;
  p.id = "label";
  p.name = "Label";
  p.model = PrinterModel::BixolonSlpDx423;
  p.connection.value = WinSpoolerConnection{std::move(printer_name)};
  p.print_width = w;
  p.print_height = h;
  return p;
}

// Takes the path of a configured printer: profile, connect, print, then a real queue that delivers
// to a listener. The listener's copy must equal the stream byte for byte.
TEST(WinSpoolerPrinter, TheLabelArrivesByteExactBehindACupsQueue) {
  test::CupsPrinter cups;
  ASSERT_TRUE(cups.ready());
  auto& [device, queue] = cups;

  // The 16 and 24 come back as SW16 and SL24 in the expected stream. SS3 and SD14 are what the
  // driver uses when the profile gives neither speed nor density.
  auto printer = WinSpoolerPrinter::from_profile(label_profile(queue.name(), 16, 24), ImageProcessingConfig{});
  ASSERT_TRUE(printer);
  EXPECT_EQ((*printer)->status(), PrinterStatus::disconnected());
  ASSERT_TRUE((*printer)->connect());
  EXPECT_EQ((*printer)->status(), PrinterStatus::ready());

  // The picture is as wide as the label, 16 dots, so its 4 rows arrive unscaled at 2 bytes each:
  // the first row solid, the others with their three leftmost dots set.
  auto summary = (*printer)->print(bytes_of(png(pattern(16, 4))), 2);
  ASSERT_TRUE(summary) << summary.error().full();
  const std::string expected = "@\r\nCB\r\nSTd\r\nSW16\r\nSL24,20\r\nSS3\r\nSD14\r\nSOT\r\nLD" +
                               str({0, 0, 0, 0, 2, 0, 4, 0, 0xFF, 0xFF, 0xE0, 0, 0xE0, 0, 0xE0, 0}) +
                               "CUTy\r\nP1,2\r\n";
  // The byte count is that of the one stream, not multiplied by the 2 copies.
  EXPECT_EQ(*summary, fmt::format("Windows 2매 인쇄 완료 ({} 바이트)", expected.size()));
  // CUPS delivers after print has returned, hence the wait. One connection is enough for two
  // copies because P1,2 inside the stream asks the printer for them.
  ASSERT_TRUE(device.wait_for_connections(1, 30s));
  EXPECT_EQ(device.connections().at(0), expected);
  EXPECT_EQ((*printer)->status(), PrinterStatus::ready());
}

TEST(WinSpoolerPrinter, AnUnknownPrinterLeavesTheErrorStatus) {
  ASSERT_TRUE(test::cups_server_set()) << test::kNoCupsMessage;
  // Must exist before connect runs, since the message checked at the end is logged there.
  log::Capture logs;
  WinSpoolerPrinter printer(label(1200, 1800, 14, 3, "lv_missing_label"), ImageProcessingConfig{});
  auto st = printer.connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chain(), std::vector<std::string>{"Windows 프린터 'lv_missing_label' 를 찾을 수 없음"});
  EXPECT_EQ(printer.status(), PrinterStatus::failed("프린터 없음"));
  EXPECT_TRUE(logs.contains("프린터 'lv_missing_label' 없음"));
}

// Fails the job at two points, during the write and before a document exists. Both must report the
// failed call, and the status stays at printing instead of going back to ready.
TEST(WinSpoolerPrinter, SpoolerFailuresKeepPrintingAndLeaveNothingQueued) {
  struct Case {
    test::FakeSpooler::Step step;
    std::optional<size_t> short_write;
    std::string first_line;
  };
  // Built from the same label and picture as the job printed below, so that the total in the short
  // write message matches. Change one and the other must follow.
  const auto stream_len = build_slcs_stream(label(16, 24, 14, 3), image::Image::filled(16, 4, 1, 0), 1)->size();
  const Case cases[] = {
      {test::FakeSpooler::Step::None, 5, fmt::format("WritePrinter: 일부만 전송됨 (5/{})", stream_len)},
      {test::FakeSpooler::Step::StartDocument, {}, "StartDocPrinter 실패"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    test::FakeSpooler spooler;
    spooler.printers = {"Label"};
    spooler.failing_step = c.step;
    // With no failing step the calls go through, but the write takes 5 bytes and reports that
    // count. The driver has to compare it with the length it sent.
    spooler.short_write = c.short_write;
    WinSpoolerPrinter printer(label(16, 24, 14, 3), ImageProcessingConfig{}, spooler);
    ASSERT_TRUE(printer.connect());
    auto r = printer.print_image(image::Image::filled(16, 4, 1, 0), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.first_line);
    EXPECT_EQ(printer.status(), PrinterStatus::printing());
    // Anything started is withdrawn, and the printer is closed again.
    const auto& calls = spooler.calls;
    EXPECT_EQ(calls.back(), "close");
    // When StartDocPrinter itself fails there is no document to withdraw, so the cancel is
    // required only in the short write case.
    if (c.step != test::FakeSpooler::Step::StartDocument) {
      EXPECT_NE(std::find(calls.begin(), calls.end(), "cancel_document"), calls.end());
    }
  }
}

// A refused job must cost the spooler nothing. The first row also fixes an order: a picture that
// can't be decoded is reported as such even while the printer is disconnected, so decoding comes
// before the connection check.
TEST(WinSpoolerPrinter, BadInputIsRefusedBeforeTheSpoolerIsTouched) {
  struct Case {
    const char* what;
    bool connect;
    uint32_t width;
    std::string bytes;
    std::string first_line;
    PrinterStatus status_after;
    // A picture this printer can never print: the refusal under the mark.
    std::string refusal = {};
  };
  const std::string not_here(kNotPrintableHereText);
  // The last two rows come from scaling to the label width. A 1x100 picture at width 1200 grows to
  // 100 x 1200 = 120000 rows, over the 65535 limit; a 3000x1 picture shrinks to 1200 / 3000 = 0.4
  // of a row, which becomes 0.
  const Case cases[] = {
      {"undecodable while disconnected", false, 1200, "GIF89a?", "이미지 디코딩 실패", PrinterStatus::disconnected()},
      {"not connected", false, 1200, png(pattern(8, 8)), "프린터가 연결되지 않음", PrinterStatus::disconnected()},
      {"zero label width", true, 0, png(pattern(8, 8)), "라벨 폭이 0 이라 인쇄할 수 없음", PrinterStatus::ready()},
      {"too tall for the bitmap header", true, 1200, png(pattern(1, 100)), not_here, PrinterStatus::ready(),
       "라벨 비트맵 높이 120000px 이 SLCS 헤더 한도 65535 를 넘음"},
      {"no rows at this width", true, 1200, png(pattern(3000, 1)), not_here, PrinterStatus::ready(),
       "이미지 처리 실패: 3000x1 를 폭 1200px 로 줄이면 높이가 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeSpooler spooler;
    spooler.printers = {"Label"};
    WinSpoolerPrinter printer(label(c.width, 1800, 14, 3), ImageProcessingConfig{}, spooler);
    if (c.connect) {
      ASSERT_TRUE(printer.connect());
    }
    // Drops what connect recorded, so that the check for no calls covers print alone.
    spooler.calls.clear();
    auto r = printer.print(bytes_of(c.bytes), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.first_line);
    // The fault follows from the row's texts: a refusal means the picture can't be printed on this
    // printer, the decode text means it can't be read. The connection and zero width rows keep
    // None, as the picture is not to blame there.
    PictureFault fault = PictureFault::None;
    if (!c.refusal.empty()) fault = PictureFault::NotPrintableHere;
    if (c.first_line == kImageDecodeFailedText) fault = PictureFault::Undecodable;
    EXPECT_EQ(r.error().fault(), fault);
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.error().chain(), (std::vector<std::string>{not_here, c.refusal}));
    }
    EXPECT_TRUE(spooler.calls.empty());
    EXPECT_EQ(printer.status(), c.status_after);
  }
}

}  // namespace
}  // namespace lumivista
