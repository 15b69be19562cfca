// The DS620 driver against a recording device: paper texts, the PrintTicket,
// the call sequence, the DEVMODE bytes, rotation, fit, bitmap rows and the
// failure of each step.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>

#include "common/log.hpp"
#include "print_queue/queue.hpp"
#include "print_queue/queue_fixture.hpp"
#include "printer_drivers/fake_ds620_device.hpp"
#include "printer/win_ds620.hpp"
#include "support/picture_bytes.hpp"

namespace lumivista {
namespace {

using test::bytes_of;
using test::FakeDs620Device;
using test::png;

// An even grey picture, for tests where only the size counts.
std::string photo(uint32_t w, uint32_t h) { return png(image::Image::filled(w, h, 3, 128)); }
// DEVMODE numbers are stored low byte first: 0xF4, 0x05 reads as 0x05F4 = 1524.
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  // Each byte is widened to unsigned before the shift. As a plain int, a top byte of 0x80 or more
  // moved up by 24 bits would run into the sign bit.
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}

// Gives each test a connected driver on a recording device. Tests that need other device settings
// build their own pair and take at most the prepared DEVMODE from here.
class Ds620 : public ::testing::Test {
 protected:
  void SetUp() override {
    // The converted DEVMODE names an upright driver paper; the merge keeps it.
    dev.converted[72] = 0x01;  // dmFields: orientation only
    dev.converted[76] = 1;
    // The offsets are those of the wide-character DEVMODE: paper size at 78, length at 80, width
    // at 82. Lengths are in tenths of a millimetre, so 1524 by 1016 is 6 by 4 inches. The paper
    // number 257 differs from the 256 the driver writes itself, which shows whether the paper was
    // replaced.
    dev.converted[78] = 0x01, dev.converted[79] = 0x01;  // 257
    dev.converted[80] = 0xF4, dev.converted[81] = 0x05;  // 1524
    dev.converted[82] = 0xF8, dev.converted[83] = 0x03;  // 1016
    ASSERT_TRUE(printer.connect());
  }
  // Declared before the printer, which refers to it: members are destroyed in reverse order, so
  // the device outlives the driver.
  FakeDs620Device dev;
  // The three flags are the 2-inch cut, borderless printing and automatic rotation, followed by
  // the paper index, here the value for leaving the driver's paper alone.
  WinDs620Printer printer{"DS620", false, true, true, WinDs620Printer::kKeepDriverPaper, dev};
};

// The steps run in order on one printer, and the order matters: a step without text must show what
// the step before it left. Case and spaces are ignored, but the letter x is the only separator
// taken. 2x6 alone turns the cut on, and an unknown text clears both paper and cut, so that
// nothing of the previous job's choice remains.
TEST_F(Ds620, PaperTextsChooseSizeAndCutAndPersist) {
  struct Step {
    std::optional<std::string> text;
    std::optional<Ds620PaperSize> paper;
    bool cut;
    const char* warn;
  } steps[] = {
      {"6X4", Ds620PaperSize::W6H4, false, nullptr},
      {"  2 x 6  ", Ds620PaperSize::W2H6, true, nullptr},
      {std::nullopt, Ds620PaperSize::W2H6, true, nullptr},  // none keeps the last job's
      {"6x4", Ds620PaperSize::W6H4, false, nullptr},
      {"2x6", Ds620PaperSize::W2H6, true, nullptr},
      {"A4", std::nullopt, false, "[Ds620] 알 수 없는 용지 크기: 'A4' — 기본값 사용"},
      {"6x8", Ds620PaperSize::W6H8, false, nullptr},
      {"6×4", std::nullopt, false, "[Ds620] 알 수 없는 용지 크기: '6×4' — 기본값 사용"},
      {" 4.5 X 6", Ds620PaperSize::W45H6, false, nullptr},
      {"6*4", std::nullopt, false, "[Ds620] 알 수 없는 용지 크기: '6*4' — 기본값 사용"},
      {"6x4.5", Ds620PaperSize::W6H45, false, nullptr},
      {"6x6", Ds620PaperSize::W6H6, false, nullptr},
      {"4x6", Ds620PaperSize::W4H6, false, nullptr},
  };
  for (const auto& s : steps) {
    // A new capture for each step, so that a warning can't be credited to the wrong text.
    log::Capture capture;
    printer.set_paper_size(s.text);
    EXPECT_EQ(printer.paper_size(), s.paper) << s.text.value_or("(none)");
    EXPECT_EQ(printer.cut_2inch(), s.cut) << s.text.value_or("(none)");
    if (s.warn) {
      EXPECT_EQ(capture.messages(log::Level::Warn), std::vector<std::string>{s.warn});
    } else {
      EXPECT_TRUE(capture.records().empty());
    }
  }
  EXPECT_TRUE(printer.borderless());
  printer.set_borderless(false);
  // No value keeps the last setting, as with the paper text, so borderless stays off.
  printer.set_borderless(std::nullopt);
  EXPECT_FALSE(printer.borderless());

  // Checks both ends of the index range, 0 and 6, and the first number past it, which gives no
  // paper.
  EXPECT_EQ(ds620_paper_from_index(0), Ds620PaperSize::W6H4);
  EXPECT_EQ(ds620_paper_from_index(6), Ds620PaperSize::W2H6);
  EXPECT_EQ(ds620_paper_from_index(7), std::nullopt);
  EXPECT_EQ(ds620_paper_text(Ds620PaperSize::W45H6), "Some(W45H6)");
  EXPECT_EQ(ds620_paper_text(std::nullopt), "None");
}

// The ticket is compared character by character, including the absence of a newline at the end.
// Just the option name differs between the two forms.
TEST(Ds620Ticket, FourLinesNamingTheCutterOption) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
      "xmlns:ns0000=\"http://schemas.microsoft.com/windows/printing/oemdriverpt/DP_DS620/10.0.19041.7291/\" "
      "version=\"1\">\n"
      "  <psf:Feature name=\"ns0000:DocumentCUTTERCONTROL\"><psf:Option name=\"ns0000:";
  const std::string tail = "\"/></psf:Feature>\n</psf:PrintTicket>";
  EXPECT_EQ(ds620_print_ticket(true), head + "CUT_2INCH" + tail);
  EXPECT_EQ(ds620_print_ticket(false), head + "CUT_STANDARD" + tail);
}

// Pins the whole order of device calls, so a call added, dropped or moved fails here. The ticket
// is turned into a DEVMODE first, that is merged with the printer's own, and the result opens the
// device context on which the page is drawn.
TEST_F(Ds620, OneCopyFollowsTheCallSequence) {
  log::Capture capture;
  auto r = printer.print(bytes_of(photo(12, 18)), 1);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "DS620 1매 인쇄 완료");
  // The first DocumentPropertiesW call passes no buffers and asks for the size; the second passes
  // both, mode 10 being the input flag 8 plus the output flag 2. While drawing, the stock bitmap
  // is selected back before the deletes, because GDI does not delete a bitmap that is still
  // selected into a context. The context made by CreateDCW goes last, after the document has
  // ended.
  EXPECT_EQ(dev.calls, (std::vector<std::string>{
                           "PTOpenProvider DS620 1",
                           "SHCreateMemStream",
                           "PTConvertPrintTicketToDevMode base=user scope=job",
                           "PTCloseProvider",
                           "Release stream",
                           "OpenPrinter2W DS620",
                           "DocumentPropertiesW DS620 out=0 in=0 mode=0",
                           "DocumentPropertiesW DS620 out=10840 in=1324 mode=10",
                           "ClosePrinter",
                           "CreateDCW WINSPOOL DS620 1324",
                           "GetDeviceCaps PHYSICALWIDTH",
                           "GetDeviceCaps PHYSICALHEIGHT",
                           "GetDeviceCaps LOGPIXELSX",
                           "GetDeviceCaps LOGPIXELSY",
                           "GetDeviceCaps HORZRES",
                           "GetDeviceCaps VERTRES",
                           "GetDeviceCaps HORZRES",
                           "GetDeviceCaps VERTRES",
                           "StartDocW",
                           "StartPage",
                           "GetDeviceCaps HORZRES",
                           "GetDeviceCaps VERTRES",
                           "CreateDIBSection usage=0",
                           "CreateCompatibleDC",
                           "SelectObject bitmap",
                           "SetStretchBltMode 4",
                           "StretchBlt 0,0 1200x1800 from 0,0 12x18 rop=0xcc0020",
                           "SelectObject stock",
                           "DeleteDC",
                           "DeleteObject",
                           "EndPage",
                           "EndDoc",
                           "DeleteDC",
                       }));
  EXPECT_EQ(dev.open_handles, 0);
  EXPECT_EQ(dev.ticket, ds620_print_ticket(false));
  // The converted DEVMODE enters the merge unchanged. The driver's own bytes are patched into the
  // merged result, where the merge can't overwrite them.
  EXPECT_EQ(dev.merge_input, dev.converted);
  ASSERT_EQ(dev.docs.size(), 1u);
  // 40 is the size of the document structure in a 64-bit build: two 4-byte numbers, each padded to
  // 8, and three 8-byte pointers. With no output name the page goes to the device of the context.
  EXPECT_EQ(dev.docs[0], (DocInfo{40, "LumiVista DS620", std::nullopt, std::nullopt, 0}));
  EXPECT_EQ(printer.status(), PrinterStatus::ready());

  // The log lines are part of what is tested: the DEVMODE bytes, the page size and the start of
  // the job, whose byte count is that of the encoded picture and not of its pixels.
  auto info = capture.messages(log::Level::Info);
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "[Ds620] DEVMODE cut=[0x00] borderless=[0x01/00] paper=None (cut_2inch=false borderless=true)"),
            info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "[Ds620] PAPER 1200×1800px printable=1200×1800 (4×6 inch @300dpi)"),
            info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "[Ds620] 인쇄 시작: printer=DS620 copies=1 cut_2inch=false (" +
                                                    std::to_string(photo(12, 18).size()) + " bytes)"),
            info.end());
  // The elapsed time differs from run to run, so the line is matched by pattern. Counting the
  // matches also shows that the completion is logged once.
  std::regex done(R"(\[Ds620\] PRINT_OK copies=1 printer=DS620 elapsed_ms=[0-9]+)");
  EXPECT_EQ(std::count_if(info.begin(), info.end(), [&](const std::string& m) { return std::regex_match(m, done); }),
            1);
  EXPECT_TRUE(capture.contains("[Ds620] new DEVMODE cut byte [0x11A]=0x00"));
}

// Covers which bytes the driver may change, and that it leaves alone what a shorter DEVMODE does
// not hold. Fields 0x0F is the orientation bit 1 already there plus 2, 4 and 8 for paper size,
// length and width. The sizes are inches times 254: 6x8 gives a width of 6 x 254 = 1524 and a
// length of 8 x 254 = 2032, and 4.5 inches is 1143.
TEST_F(Ds620, DevmodeBytesArePatchedOnlyWhereAllowed) {
  struct Case {
    const char* what;
    std::optional<std::string> paper;
    bool borderless;
    uint16_t dm_size, extra;  // the merged DEVMODE's own sizes
    uint32_t fields;
    uint16_t paper_size, length, width;
    // Bytes 276 and 1156 carry the borderless setting in opposite senses: borderless writes 1 and
    // 0, bordered 0 and 1. Bytes 282 and 1264 both carry the cut.
    int b276, b282, b1156, b1264;  // -1: outside the DEVMODE
  } cases[] = {
      {"6x4", "6x4", true, 220, 1104, 0x0F, 256, 1016, 1524, 1, 0, 0, 0},
      {"6x8 bordered", "6x8", false, 220, 1104, 0x0F, 256, 2032, 1524, 0, 0, 1, 0},
      {"4.5x6", "4.5x6", true, 220, 1104, 0x0F, 256, 1524, 1143, 1, 0, 0, 0},
      {"2x6 keeps the paper and cuts", "2x6", true, 220, 1104, 0x01, 257, 1524, 1016, 1, 1, 0, 1},
      {"no paper keeps it", std::nullopt, false, 220, 1104, 0x01, 257, 1524, 1016, 0, 0, 1, 0},
      {"1000 bytes: no 1156, 1264", "6x4", true, 220, 780, 0x0F, 256, 1016, 1524, 1, 0, -1, -1},
      {"84 bytes: no paper", "6x4", true, 64, 20, 0x01, 257, 1524, 1016, -1, -1, -1, -1},
  };
  for (const auto& c : cases) {
    FakeDs620Device d;
    // Takes the upright driver paper prepared by the fixture, so that a row where the paper must
    // be kept expects 257, 1524 and 1016.
    d.converted = dev.converted;
    // The two sizes add up to the length under test: 220 + 1104 = 1324, 220 + 780 = 1000, 64 + 20
    // = 84. Even 84 bytes still hold the fields read below, the last of them at 82 and 83.
    d.merge_base = FakeDs620Device::sized_devmode(c.dm_size, c.extra);
    d.needed_size = c.dm_size + c.extra;
    WinDs620Printer p("DS620", false, true, true, WinDs620Printer::kKeepDriverPaper, d);
    ASSERT_TRUE(p.connect());
    p.set_paper_size(c.paper);
    p.set_borderless(c.borderless);
    ASSERT_TRUE(p.print(bytes_of(photo(4, 6)), 1)) << c.what;
    // The DEVMODE given to CreateDCW, after merge and patch, which is the one that takes effect
    // for the page.
    const auto& dm = d.dc_devmode;
    // An assertion and not an expectation, because the reads below index the vector without a
    // bounds check.
    ASSERT_EQ(dm.size(), size_t{c.dm_size} + c.extra) << c.what;
    EXPECT_EQ(u32(dm, 72), c.fields) << c.what;
    EXPECT_EQ(u16(dm, 76), 1) << c.what;  // dmOrientation is never touched
    EXPECT_EQ(u16(dm, 78), c.paper_size) << c.what;
    EXPECT_EQ(u16(dm, 80), c.length) << c.what;
    EXPECT_EQ(u16(dm, 82), c.width) << c.what;
    const std::pair<size_t, int> bytes[] = {{276, c.b276}, {282, c.b282}, {1156, c.b1156}, {1264, c.b1264}};
    for (auto [at, want] : bytes) {
      // A row must give -1 for each offset past its length. Then the test only confirms that the
      // byte is not there, and does not read it.
      if (want < 0) {
        EXPECT_LE(dm.size(), at) << c.what;
      } else {
        EXPECT_EQ(dm[at], want) << c.what << " @" << at;
      }
    }
  }

  // Bytes past the length stay as they were, even inside a larger buffer.
  std::vector<uint8_t> buf(1324, 0xAA);
  // Passes 1000 bytes of a 1324-byte buffer. Offsets 276 and 282 are inside and change; 1156 and
  // 1264 are real memory but past the given length, so they must still hold 0xAA.
  patch_ds620_devmode(std::span(buf).first(1000), Ds620PaperSize::W6H4, true, true);
  EXPECT_EQ(buf[276], 1);
  EXPECT_EQ(buf[282], 1);
  EXPECT_EQ(buf[1156], 0xAA);
  EXPECT_EQ(buf[1264], 0xAA);
  // The length is the sum of the two sizes stored in the DEVMODE itself, 220 + 1104 = 1324, not
  // that of the buffer. If the sum is larger than the buffer, as 4000 + 1000 = 5000 against 4096,
  // the buffer's length is the limit.
  EXPECT_EQ(merged_devmode_length(FakeDs620Device::sized_devmode(220, 1104, 4096)), 1324u);
  EXPECT_EQ(merged_devmode_length(FakeDs620Device::sized_devmode(4000, 1000, 4096)), 4096u);
}

// The photo is turned when its shape differs from the area's, then scaled until one side fits and
// centred along the other. In the fixed row, 1800x1200 on a 1200-dot width becomes 1200 x 1200 /
// 1800 = 800 high, which leaves (1800 - 800) / 2 = 500 above it. The 40x60 photo on the wide area
// is turned to 60x40 and enlarged 30 times.
TEST_F(Ds620, PhotoIsTurnedToTheAreaThenFittedAndCentred) {
  struct Case {
    const char* what;
    uint32_t w, h;
    int32_t horz, vert;
    bool auto_rotate;
    int32_t bmp_w, bmp_h;
    std::string blit;
  } cases[] = {
      {"wide on upright, auto", 1800, 1200, 1200, 1800, true, 1200, 1800, "0,0 1200x1800 from 0,0 1200x1800"},
      {"wide on upright, fixed", 1800, 1200, 1200, 1800, false, 1800, 1200, "0,500 1200x800 from 0,0 1800x1200"},
      {"square on upright", 100, 100, 1200, 1800, true, 100, 100, "0,300 1200x1200 from 0,0 100x100"},
      {"upright on wide", 40, 60, 1800, 1200, true, 60, 40, "0,0 1800x1200 from 0,0 60x40"},
  };
  for (const auto& c : cases) {
    FakeDs620Device d;
    // The printable area that the device reports for HORZRES and VERTRES.
    d.horz = c.horz, d.vert = c.vert;
    WinDs620Printer p("DS620", false, true, c.auto_rotate, WinDs620Printer::kKeepDriverPaper, d);
    ASSERT_TRUE(p.connect());
    log::Capture capture;
    ASSERT_TRUE(p.print(bytes_of(photo(c.w, c.h)), 1)) << c.what;
    ASSERT_EQ(d.headers.size(), 1u);
    EXPECT_EQ(d.headers[0], ds620_bitmap_header(static_cast<uint32_t>(c.bmp_w), static_cast<uint32_t>(c.bmp_h)));
    // A negative height tells GDI that the rows run from top to bottom. With a positive one the
    // same bytes would print upside down.
    EXPECT_EQ(d.headers[0].height, -c.bmp_h);
    auto calls = d.copy_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "StretchBlt " + c.blit + " rop=0xcc0020"), calls.end())
        << c.what;
    // A changed width serves as the sign of a turn. That works because the one square photo in the
    // table is not turned; a turned square would keep its width and go unnoticed.
    bool turned = c.bmp_w != static_cast<int32_t>(c.w);
    EXPECT_EQ(capture.contains(fmt::format("[Ds620] 용지 방향 맞춤 회전(270): {}×{} → {}×{}", c.w, c.h, c.h, c.w)),
              turned)
        << c.what;
  }
  // A square photo on a square area counts as differently shaped and turns.
  EXPECT_TRUE(ds620_needs_rotation(100, 100, 1200, 1200));
  // On an upright area the same square photo stays as it is, in line with the square row of the
  // table.
  EXPECT_FALSE(ds620_needs_rotation(100, 100, 1200, 1800));
  EXPECT_EQ(ds620_fit_rect(1200, 1800, 1800, 1200), (FitRect{0, 500, 1200, 800}));
  // Shows the rounding: 1201 x 1200 / 1800 = 800.67 is cut down to 800, so the scaled photo does
  // not grow past its exact size.
  EXPECT_EQ(ds620_fit_rect(1201, 1800, 1800, 1200), (FitRect{0, 500, 1201, 800}));

  // A quarter turn counter-clockwise: (x, y) goes to (y, w - 1 - x).
  image::Image src = image::Image::filled(3, 2, 1);
  for (uint8_t i = 0; i < 6; ++i) src.data[i] = i;  // row 0: 0 1 2, row 1: 3 4 5
  // Traced by the rule above: the 2 at (2, 0) goes to (0, 0), the 5 at (2, 1) to (1, 0), and the 0
  // at (0, 0) to (0, 2). The right-hand column thus becomes the top row, 2 5.
  image::Image out = rotate_quarter_ccw(src);
  ASSERT_EQ(out.width, 2u);
  ASSERT_EQ(out.height, 3u);
  EXPECT_EQ(out.data, (std::vector<uint8_t>{2, 5, 1, 4, 0, 3}));
}

// The alpha value is dropped and not blended with white paper: a fully transparent black pixel
// prints black, and the transparent 10, 20, 30 keeps its colour as 30, 20, 10 in the bitmap's
// order.
TEST_F(Ds620, BitmapRowsAreBgrPaddedAndTransparencyKeepsItsColour) {
  image::Image rgba = image::Image::filled(2, 2, 4);
  auto set = [&](uint32_t x, uint32_t y, std::array<uint8_t, 4> v) { std::copy(v.begin(), v.end(), rgba.at(x, y)); };
  set(0, 0, {0, 0, 0, 0});          // fully transparent black
  set(1, 0, {255, 0, 0, 255});      // red
  set(0, 1, {10, 20, 30, 0});       // transparent, with colour values
  set(1, 1, {255, 255, 255, 255});  // white
  // Rotation is off so that the four pixels stay where they were put, whatever the shape of the
  // area.
  WinDs620Printer p("DS620", false, true, false, WinDs620Printer::kKeepDriverPaper, dev);
  ASSERT_TRUE(p.connect());
  ASSERT_TRUE(p.print(bytes_of(png(rgba)), 1));
  ASSERT_EQ(dev.blitted_bits.size(), 1u);
  // Rows of (3 x 2 + 3) & ~3 = 8 bytes, blue green red, then zeros.
  EXPECT_EQ(dev.blitted_bits[0],
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 255, 0, 0, 30, 20, 10, 255, 255, 255, 0, 0}));
  // The header is 40 bytes long and describes 2 columns, 2 rows from the top down, 1 plane and 24
  // bits per pixel, with no compression. The alpha channel has no place in it.
  EXPECT_EQ(dev.headers.at(0), (BitmapInfoHeader{40, 2, -2, 1, 24, 0, 0, 0, 0, 0, 0}));
}

// How the driver backs out depends on how far the copy got. Without a document there is nothing to
// end; after a failed StartPage the document is ended; after a failed bitmap, with the page
// already open, it is aborted. In each case the device context is still deleted.
TEST_F(Ds620, ACopyThatFailsStopsTheJobAfterTheCopiesPrinted) {
  struct Case {
    const char* what;
    // Points to the counter in the fake that picks the failing call, so that one loop can set a
    // different one for each row.
    int FakeDs620Device::*fail_at;
    const char* warn;
    // Pictures drawn in the whole job: 1 when the second copy fails before its drawing, 2 when
    // only its EndDoc fails.
    int blits;
    std::vector<std::string> after_failure;  // calls from the failing copy's StartDocW on
  } cases[] = {
      {"StartDocW", &FakeDs620Device::fail_start_doc_at, "[Ds620] StartDocW 실패 (copy 2)", 1,
       {"StartDocW", "DeleteDC"}},
      {"StartPage", &FakeDs620Device::fail_start_page_at, "[Ds620] StartPage 실패 (copy 2)", 1,
       {"StartDocW", "StartPage", "EndDoc", "DeleteDC"}},
      {"CreateDIBSection", &FakeDs620Device::fail_dib_at,
       "[Ds620] CreateDIBSection 실패: Not enough memory resources are available.", 1,
       {"StartDocW", "StartPage", "GetDeviceCaps HORZRES", "GetDeviceCaps VERTRES", "CreateDIBSection usage=0",
        "AbortDoc", "DeleteDC"}},
      {"EndDoc", &FakeDs620Device::fail_end_doc_at, "[Ds620] EndDoc 실패 (copy 2)", 2, {"EndDoc", "DeleteDC"}},
  };
  for (const auto& c : cases) {
    FakeDs620Device d;
    // The first copy succeeds and the second fails at the chosen call.
    d.*c.fail_at = 2;
    WinDs620Printer p("DS620", false, true, true, WinDs620Printer::kKeepDriverPaper, d);
    ASSERT_TRUE(p.connect());
    log::Capture capture;
    // Asks for three copies, one more than the failing one, so that going on after the failure
    // would show up as a third document.
    auto r = p.print(bytes_of(photo(12, 18)), 3);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), "DS620 GDI 인쇄 실패") << c.what;
    // The first copy's document ended: it went out whole.
    EXPECT_EQ(r.error().copies_handed_over(), 1u) << c.what;
    EXPECT_EQ(capture.messages(log::Level::Warn), std::vector<std::string>{c.warn}) << c.what;
    // Two documents, counting the attempt that StartDocW refused. A third would mean that the job
    // went on.
    EXPECT_EQ(d.docs.size(), 2u) << c.what;
    EXPECT_EQ(d.blitted_bits.size(), static_cast<size_t>(c.blits)) << c.what;
    ASSERT_GE(d.calls.size(), c.after_failure.size());
    // Compares just the end of the call list, as many calls as the row gives. The size check above
    // keeps the start iterator inside the vector.
    EXPECT_EQ(std::vector<std::string>(d.calls.end() - static_cast<long>(c.after_failure.size()), d.calls.end()),
              c.after_failure)
        << c.what;
    EXPECT_EQ(d.open_handles, 0) << c.what;
    // A failed copy does not leave the driver stuck: it is ready for the next job.
    EXPECT_EQ(p.status(), PrinterStatus::ready());
  }
}

// Asked to stop, the driver finishes the copy in hand and gives the rest of
// the job up, counting the copies printed; a copy that failed once the stop
// had come is not among them.
TEST_F(Ds620, AStopEndsTheJobAfterTheCopyInHandCountingTheCopiesPrinted) {
  struct Case {
    const char* what;
    // Counts from 1, so 0 lets each EndDoc succeed.
    int fail_end_doc_at;
    const char* warn;
    uint32_t printed;
    // The stop heads the chain, then the number of copies printed, and last the failure if the
    // copy in hand had one. The stop is thus reported first even when a device error came with it.
    std::vector<std::string> chain;
  } cases[] = {
      {"the second copy printed", 0, "[Ds620] 종료 요청으로 인쇄 중단 (copy 3)", 2,
       {std::string(kStoppedText), "2매 인쇄됨"}},
      {"the second copy's EndDoc failed", 2, "[Ds620] EndDoc 실패 (copy 2)", 1,
       {std::string(kStoppedText), "1매 인쇄됨", "DS620 GDI 인쇄 실패"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDs620Device d;
    d.fail_end_doc_at = c.fail_end_doc_at;
    // Shared with the driver, which looks at it between copies; atomic because a stop may be set
    // from another thread.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Raises the stop inside the second copy's StartDocW, when that copy is already under way. It
    // must still be finished, and the third must not start.
    d.on_start_doc = [&](int copy) {
      if (copy == 2) stop->store(true);
    };
    WinDs620Printer p("DS620", false, true, true, WinDs620Printer::kKeepDriverPaper, d);
    p.set_stop_flag(stop);
    ASSERT_TRUE(p.connect());
    log::Capture capture;
    auto r = p.print(bytes_of(photo(12, 18)), 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.chain);
    EXPECT_EQ(r.error().copies_printed_before_stop(), c.printed);
    EXPECT_EQ(capture.messages(log::Level::Warn), std::vector<std::string>{c.warn});
    // The third copy is given up before StartDocW, so the device sees two documents.
    EXPECT_EQ(d.docs.size(), 2u);
    EXPECT_EQ(d.open_handles, 0);
    EXPECT_EQ(p.status(), PrinterStatus::ready());
  }
}

// Through the print worker: a job of 3 whose second copy fails goes back
// owing the 2 not printed, and its next try prints those: 3 photos for 3.
class Ds620Job : public test::QueueTest {};

// The failed try has to tell the worker how many copies went out; without that number the retry
// would print all three again and leave four photos. Here it prints 1, then the 2 still owed.
TEST_F(Ds620Job, AFailureAtTheSecondOfThreeCopiesPrintsTwoMoreNotThree) {
  FakeDs620Device dev;
  // The count runs on across tries, so the retry's own documents, the third and fourth, go
  // through.
  dev.fail_start_doc_at = 2;  // the second document of the device's life
  const std::string picture = photo(12, 18);
  test::write_file(add_job("a", R"("copies":3)"), picture);
  auto w = make_worker();
  w.printer = std::make_unique<WinDs620Printer>("DS620", false, true, true, WinDs620Printer::kKeepDriverPaper, dev);
  // The condition for ending the run: no job file is left pending.
  sleeper.until = [&] { return list_job_files(pending).empty(); };
  log::Capture cap;
  PrintWorker::run(std::move(w));

  // An EndDoc stands for a finished photo here: one from the first try and two from the second.
  // The refused StartDocW has no EndDoc and adds nothing.
  EXPECT_EQ(std::count(dev.calls.begin(), dev.calls.end(), "EndDoc"), 3);
  // The start line must appear once with the full 3 copies and once with the 2 left over.
  for (uint32_t copies : {3u, 2u}) {
    EXPECT_TRUE(cap.contains(fmt::format("[Ds620] 인쇄 시작: printer=DS620 copies={} cut_2inch=false ({} bytes)",
                                         copies, picture.size())))
        << copies;
  }
  EXPECT_TRUE(cap.contains("[p1] 인쇄 실패 [a]: 1/3매 인쇄 → 남은 2매 claim 되돌림"));
  auto filed = read_queue_job(done / "a.json");
  ASSERT_TRUE(filed);
  // The filed job holds the count of its last try, 2, because the number owed was written back
  // into the job.
  EXPECT_EQ(filed->copies, 2u);
}

// Breaks each step before the first document in turn. The error must name the step and, where the
// device gave a cause, put it second in the chain.
TEST_F(Ds620, EachPreparationStepFailsWithItsText) {
  struct Case {
    const char* what;
    void (*setup)(FakeDs620Device&);
    std::string image;
    // The conversion code is shown as an unsigned number: 0x80040003 appears as 2147745795, not as
    // a negative value. If the device gives no message, its place stays empty and two spaces
    // remain before the number.
    std::vector<std::string> chain;
  } cases[] = {
      {"decode", [](FakeDs620Device&) {}, "not an image", {"이미지 디코딩 실패"}},
      {"provider", [](FakeDs620Device& d) { d.fail_open_provider = true; }, photo(2, 2),
       {"PTOpenProvider 실패", "The printer name is invalid."}},
      {"stream", [](FakeDs620Device& d) { d.null_stream = true; }, photo(2, 2), {"SHCreateMemStream 실패"}},
      {"conversion",
       [](FakeDs620Device& d) { d.conversion = PtConversion{static_cast<int32_t>(0x80040003u), {}, "bad ticket"}; },
       photo(2, 2), {"PTConvertPrintTicketToDevMode 실패: bad ticket 2147745795"}},
      {"conversion, no message",
       [](FakeDs620Device& d) { d.conversion = PtConversion{static_cast<int32_t>(0x80070057u), {}, ""}; }, photo(2, 2),
       {"PTConvertPrintTicketToDevMode 실패:  2147942487"}},
      {"open printer", [](FakeDs620Device& d) { d.fail_open_printer = true; }, photo(2, 2),
       {"OpenPrinter2W 실패", "The printer name is invalid."}},
      {"merge", [](FakeDs620Device& d) { d.merge_result = -1; }, photo(2, 2), {"DocumentPropertiesW merge 실패: -1"}},
      {"device context", [](FakeDs620Device& d) { d.null_dc = true; }, photo(2, 2), {"CreateDCW 실패: printer=DS620"}},
  };
  for (const auto& c : cases) {
    FakeDs620Device d;
    c.setup(d);
    WinDs620Printer p("DS620", false, true, true, WinDs620Printer::kKeepDriverPaper, d);
    // Connecting succeeds with each of these faults already set, so they come to light only when a
    // job is printed.
    ASSERT_TRUE(p.connect());
    auto r = p.print(bytes_of(c.image), 1);
    ASSERT_FALSE(r) << c.what;
    auto chain = r.error().chain();
    // The view makes this a comparison of text. Two plain character pointers would be compared by
    // address.
    const bool decode = c.what == std::string_view("decode");
    if (decode) chain.resize(1);  // the decoder's own cause follows
    EXPECT_EQ(chain, c.chain) << c.what;
    // Only an unreadable picture is blamed on the picture; a device failure leaves the fault at
    // None.
    EXPECT_EQ(r.error().fault(), decode ? PictureFault::Undecodable : PictureFault::None) << c.what;
    EXPECT_EQ(d.open_handles, 0) << c.what;  // the provider and printer are closed once opened
    // No document was begun, so nothing can have reached the paper.
    EXPECT_TRUE(d.docs.empty()) << c.what;
    EXPECT_EQ(p.status(), PrinterStatus::ready()) << c.what;
  }
}

// Zero copies still go through the preparation, so a bad picture or printer would be reported, but
// no document is started.
TEST_F(Ds620, ZeroCopiesPreparesAndSucceedsAndNotReadyRefuses) {
  auto r = printer.print(bytes_of(photo(4, 6)), 0);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "DS620 0매 인쇄 완료");
  EXPECT_TRUE(dev.docs.empty());
  // The device context was opened for the job and is given back although nothing was drawn.
  EXPECT_EQ(dev.calls.back(), "DeleteDC");

  ASSERT_TRUE(printer.disconnect());
  // Clears the calls of the first print, so that the empty list below shows that the refusal comes
  // before the device is touched.
  dev.calls.clear();
  r = printer.print(bytes_of(photo(4, 6)), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "프린터가 연결되지 않음 — connect() 호출 필요");
  EXPECT_EQ(printer.status(), PrinterStatus::disconnected());
  EXPECT_TRUE(dev.calls.empty());
  EXPECT_EQ(printer.kind(), 5);

  log::Capture capture;
  ASSERT_TRUE(printer.connect());
  EXPECT_TRUE(capture.contains("[Ds620] 프린터 'DS620' 준비 (cut_2inch=false)"));
}

// Checks what a profile decides and what it leaves at the start values: no cut, borderless, no
// paper chosen. The new driver is disconnected until connect is called.
TEST(Ds620Factory, ProfileGivesTheDriverSettings) {
  PrinterProfile prof;
  prof.id = "ds";
  prof.model = PrinterModel::DnpDs620;
  prof.connection = Connection{Connection::WinSystem{"DP-DS620"}};
  // A profile that does not mention rotation gets it switched on; an explicit false or true is
  // kept.
  for (auto [given, expected] : {std::pair<std::optional<bool>, bool>{std::nullopt, true}, {false, false}, {true, true}}) {
    prof.auto_rotate = given;
    auto p = WinDs620Printer::from_profile(prof);
    ASSERT_TRUE(p) << p.error().full();
    EXPECT_EQ((*p)->printer_name(), "DP-DS620");
    EXPECT_EQ((*p)->auto_rotate(), expected);
    EXPECT_FALSE((*p)->cut_2inch());
    EXPECT_TRUE((*p)->borderless());
    EXPECT_EQ((*p)->paper_size(), std::nullopt);
    EXPECT_EQ((*p)->status(), PrinterStatus::disconnected());
  }
  // The same printer name under the wrong kind of connection is refused. The error gives the
  // profile id, which tells the user which entry to correct.
  prof.connection = Connection{Connection::WinSpooler{"DP-DS620"}};
  auto wrong = WinDs620Printer::from_profile(prof);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "WinDs620Printer 는 Connection::WinSystem 만 지원 (profile id=ds)");
  // A paper index given to the constructor is in force at once, without set_paper_size: index 0 is
  // 6x4.
  EXPECT_EQ(WinDs620Printer("x", true, false, false, 0).paper_size(), Ds620PaperSize::W6H4);
}

}  // namespace
}  // namespace lumivista
