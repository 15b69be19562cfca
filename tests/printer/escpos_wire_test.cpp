// The tests' reader of what reached a receipt printer: it never counts a
// garbled copy as whole, tells a picture completed blank only after a start
// that was cut short, and tells a picture another command replaced.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "image_proc/image.hpp"
#include "printer/serial_picture.hpp"
#include "support/escpos_wire.hpp"
#include "support/picture_bytes.hpp"

namespace lumivista {
namespace {

const std::string kSetup("\x1b@\x1dW\x40\x00\x1dL\x00\x00", 10);
const std::string kCut("\x1dV\x41\x01", 4);

std::string text_of(const Result<EscPosPicture>& picture) {
  EXPECT_TRUE(picture);
  return picture ? std::string(picture->bytes.begin(), picture->bytes.end()) : std::string();
}
std::string raster(const image::Image& img) { return text_of(escpos_raster(img)); }
std::string bit_image(const image::Image& img) { return text_of(escpos_bit_image(img)); }

TEST(EscPosWire, GarbledCopiesAreNeverCountedWhole) {
  // 64 dots by 40 rows: 328 bytes a copy. The bit image: two bands of 197
  // bytes; the ticket, 168 bytes, more than the rest of a band.
  const std::string a = raster(test::pattern(64, 40));
  const std::string white = raster(image::Image::filled(64, 40, 1, 255));
  const std::string k = bit_image(test::pattern(64, 48));
  const std::string ticket = raster(image::Image::filled(64, 20, 1, 255));
  auto blank = [](size_t n) { return std::string(n, '\0'); };
  struct Case {
    const char* what;
    std::string stream;
    std::vector<std::string> sent;
    std::map<uint32_t, int> copies;
    int completed_blank = 0, garbled = 0, replaced = 0;
  };
  const Case cases[] = {
      {"two whole copies", kSetup + a + kCut + a + kCut, {}, {{40, 2}}},
      {"a copy cut short at byte 100, completed blank", kSetup + a + kCut + a.substr(0, 100) + blank(228) + kCut, {},
       {{40, 1}}, 1},
      // The white ticket fills the rest of the picture and cuts it.
      {"a copy cut short at byte 100 taking in a white ticket",
       kSetup + a + kCut + kSetup + a.substr(0, 100) + kSetup + white + kCut, {}, {{40, 1}}, 0, 1},
      {"a white ticket alone", kSetup + white + kCut, {}, {{40, 1}}},
      {"a white picture after a header cut short", kSetup + a + kCut + a.substr(0, 8) + blank(320) + kCut, {},
       {{40, 1}}, 1},
      // Its band completed blank and fed: whole or not on the wire.
      {"a bit image cut short in its first band, completed blank",
       kSetup + k + kCut + k.substr(0, 50) + blank(150) + "\n" + kCut, {}, {{48, 1}}, 1},
      {"a bit image cut short and completed, alone", kSetup + k.substr(0, 50) + blank(150) + "\n" + kCut, {}, {}, 1},
      // The ticket fills the rest of the band; its white rows and its cut end
      // the picture with no ESC 2.
      {"a bit image cut short taking in a ticket", kSetup + k.substr(0, 50) + kSetup + ticket + kCut, {}, {}, 0, 1},
      {"a picture replaced by the next one before its cut", kSetup + a + ticket + kCut, {}, {{20, 1}}, 0, 0, 1},
      {"a picture replaced by a bit image", kSetup + a + k + kCut, {}, {{48, 1}}, 0, 0, 1},
      {"a picture dropped by a reset", kSetup + a + kSetup + ticket + kCut, {}, {{20, 1}}, 0, 0, 1},
      // Compared with what was sent, a white copy beside a dark one of its
      // size is whole, and a garbled first copy is garbled.
      {"a white copy beside a dark one, as sent", kSetup + a + kCut + white + kCut, {a, white}, {{40, 2}}},
      {"a garbled first copy, as sent", kSetup + a.substr(0, 100) + kSetup + white + kCut + kSetup + a + kCut, {a},
       {{40, 1}}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const test::WireRead read = test::read_wire(c.stream, c.sent);
    EXPECT_FALSE(read.lost_at) << *read.lost_at;
    EXPECT_EQ(read.copies, c.copies);
    EXPECT_EQ(read.completed_blank, c.completed_blank);
    EXPECT_EQ(read.garbled, c.garbled);
    EXPECT_EQ(read.replaced, c.replaced);
  }
}

}  // namespace
}  // namespace lumivista
