// The emulated DS620 device under the real driver logic: the page it renders
// at the device resolution, its media and cut options, and its failures.
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "printer/ds620_device.hpp"
#include "printer/win_ds620.hpp"
#include "support/picture_bytes.hpp"

namespace lumivista {
namespace {

using test::bytes_of;

// The fill of 0 leaves green and blue dark; raising each third byte to 255 makes the pixels pure
// red.
std::string red_photo(uint32_t w, uint32_t h) {
  image::Image img = image::Image::filled(w, h, 3, 0);
  for (size_t i = 0; i < img.data.size(); i += 3) img.data[i] = 255;
  return test::png(img);
}
// Leaves some room in each channel because the photo has been scaled. Bare paper gets no such room
// in is_white: it must be exactly 255.
bool is_red(const image::Image& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.at(x, y);
  return p[0] > 200 && p[1] < 50 && p[2] < 50;
}
bool is_white(const image::Image& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.at(x, y);
  return p[0] == 255 && p[1] == 255 && p[2] == 255;
}

// Stands where the print system would be and keeps the page jobs the device submits. The submit
// function holds a pointer to this object, so the recorder must outlive the device made from it.
struct Recorder {
  std::vector<EmulatedPageJob> jobs;
  bool refuse = false;
  EmulatedDs620Device::Backend backend() {
    return {[](const std::string& name) { return name == "DS620"; },
            [this](const EmulatedPageJob& job) -> Result<int> {
              // Read at each submission, so a test can start refusing after the device is built. A
              // refused page is not recorded.
              if (refuse) return fail("server-error-not-accepting-jobs");
              jobs.push_back(job);
              return static_cast<int>(jobs.size());
            }};
  }
};

// 6 x 4 inches at 300 dpi is 1800 x 1200 dots, and in millimetres 6 x 25.4 = 152.4 by 4 x 25.4 =
// 101.6. The 300x200 photo has the same shape, so it fills the page at six times its size.
TEST(Ds620Emulation, SixByFourBorderlessPageAtDeviceResolution) {
  Recorder rec;
  EmulatedDs620Device device(rec.backend());
  WinDs620Printer printer("DS620", false, true, true, WinDs620Printer::kKeepDriverPaper, device);
  ASSERT_TRUE(printer.connect());
  printer.set_paper_size("6x4");
  auto r = printer.print(bytes_of(red_photo(300, 200)), 2);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(rec.jobs.size(), 2u);  // one document per copy
  for (const auto& job : rec.jobs) {
    EXPECT_EQ(job.printer, "DS620");
    EXPECT_EQ(job.title, "LumiVista DS620");
    EXPECT_EQ(job.media, "Custom.152.4x101.6mm");
    EXPECT_EQ(job.cutter, "standard");
    EXPECT_EQ(job.dpi, 300u);
    auto page = image::decode(job.png);
    ASSERT_TRUE(page) << page.error().full();
    EXPECT_EQ(page->width, 1800u);
    EXPECT_EQ(page->height, 1200u);
    // Borderless: the photo reaches every edge.
    EXPECT_TRUE(is_red(*page, 0, 0));
    EXPECT_TRUE(is_red(*page, 1799, 1199));
    EXPECT_TRUE(is_red(*page, 900, 600));
  }
  // Counts the handles the device has given out and not got back; zero means the driver released
  // what it opened.
  EXPECT_EQ(device.live_objects(), 0u);
}

// 2x6 is a cut and not a paper of its own: the page stays 4 x 6 inches, 1200 x 1800 dots, and the
// cutter option is what changes.
TEST(Ds620Emulation, TwoInchCutWithBordersKeepsTheDriverPaper) {
  Recorder rec;
  EmulatedDs620Device device(rec.backend());
  WinDs620Printer printer("DS620", false, true, true, WinDs620Printer::kKeepDriverPaper, device);
  ASSERT_TRUE(printer.connect());
  printer.set_paper_size("2x6");
  printer.set_borderless(false);
  ASSERT_TRUE(printer.print(bytes_of(red_photo(200, 300)), 1));
  ASSERT_EQ(rec.jobs.size(), 1u);
  EXPECT_EQ(rec.jobs[0].media, "Custom.101.6x152.4mm");
  EXPECT_EQ(rec.jobs[0].cutter, "2inch");
  auto page = image::decode(rec.jobs[0].png);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->width, 1200u);
  ASSERT_EQ(page->height, 1800u);
  // The printable area is 1176 x 1776 dots from (12, 12); the photo fills
  // its width (1176 x 1764) and sits 6 dots lower.
  const int32_t m = EmulatedDs620Device::kMarginDots;
  EXPECT_TRUE(is_white(*page, 0, 0));
  EXPECT_TRUE(is_white(*page, m, m + 5));
  EXPECT_TRUE(is_red(*page, m, m + 7));
  EXPECT_TRUE(is_red(*page, 600, 900));
  EXPECT_TRUE(is_white(*page, 1200 - m, 900));
  EXPECT_TRUE(is_white(*page, 600, 1800 - m - 5));
  EXPECT_EQ(device.live_objects(), 0u);
}

TEST(Ds620Emulation, UnknownPrinterAndRefusedSubmissionFail) {
  Recorder rec;
  EmulatedDs620Device device(rec.backend());
  WinDs620Printer nope("Nope", false, true, true, WinDs620Printer::kKeepDriverPaper, device);
  // Connecting succeeds even for a name the device does not know; the name is first tested when
  // print opens the provider.
  ASSERT_TRUE(nope.connect());
  auto r = nope.print(bytes_of(red_photo(30, 20)), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"PTOpenProvider 실패", "The printer name is invalid: 'Nope' (0x80070709)"}));

  // A page the spooler did not take is no printed copy.
  rec.refuse = true;
  WinDs620Printer printer("DS620", false, true, true, WinDs620Printer::kKeepDriverPaper, device);
  ASSERT_TRUE(printer.connect());
  // Starts after connect so that it holds the warnings of this print alone.
  log::Capture capture;
  r = printer.print(bytes_of(red_photo(30, 20)), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "DS620 GDI 인쇄 실패");
  // Two copies were asked for, yet only copy 1 is named: the job stops at the first page that is
  // not accepted.
  EXPECT_EQ(capture.messages(log::Level::Warn),
            (std::vector<std::string>{"[Ds620] CUPS 작업 제출 실패: server-error-not-accepting-jobs",
                                      "[Ds620] EndDoc 실패 (copy 1)"}));
  EXPECT_EQ(device.live_objects(), 0u);
}

// Calls the device directly, without the driver. The rows are both valid tickets, broken XML, and
// a well-formed ticket whose 9-character option CUT_2INCH is replaced by one the device does not
// have.
TEST(Ds620Emulation, ConversionReadsTheCutterFromTheTicket) {
  Recorder rec;
  EmulatedDs620Device device(rec.backend());
  auto provider = device.pt_open_provider("DS620", 1);
  ASSERT_TRUE(provider);
  struct Case {
    std::string ticket;
    int32_t hresult_sign;  // -1 failure, 0 success
    int cut;
  } cases[] = {
      {ds620_print_ticket(true), 0, 1},
      {ds620_print_ticket(false), 0, 0},
      {"<xml>", -1, 0},
      {std::string(ds620_print_ticket(true)).replace(ds620_print_ticket(true).find("CUT_2INCH"), 9, "CUT_HALF"), -1, 0},
  };
  for (const auto& c : cases) {
    DeviceHandle s = device.create_mem_stream(bytes_of(c.ticket));
    PtConversion conv = device.pt_convert_print_ticket_to_devmode(*provider, s, PtBaseDevmode::UserDefault,
                                                                  PtScope::Job);
    // Released before the checks, so that neither an early continue nor a failed assertion leaves
    // the stream open.
    device.release_stream(s);
    if (c.hresult_sign < 0) {
      EXPECT_LT(conv.hresult, 0) << c.ticket;
      EXPECT_FALSE(conv.error_message.empty());
      // A failed conversion gives no DEVMODE to look into.
      continue;
    }
    ASSERT_EQ(conv.hresult, 0) << conv.error_message;
    ASSERT_EQ(conv.devmode.size(), 1324u);
    // The cut setting is held in two bytes of the DEVMODE, and both must agree with the ticket.
    EXPECT_EQ(conv.devmode[282], c.cut);
    EXPECT_EQ(conv.devmode[1264], c.cut);
  }
  ASSERT_TRUE(device.pt_close_provider(*provider));
  EXPECT_EQ(device.live_objects(), 0u);
}

}  // namespace
}  // namespace lumivista
