// What reached an ESC/POS receipt printer, read as the printer reads it: a
// raster picture (GS v 0) takes the bytes its header declares, whatever they
// are; a bit image (ESC 3 ... ESC 2) takes each ESC * band by its declared
// width; a 0x00 between commands is nothing. So a picture cut short that took
// in the start of the next print shows, and so does one completed blank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivista::test {

// A picture the printer took, then cut.
struct WirePicture {
  bool bit_image = false;
  // Raster: the rows its header declares; bit image: 24 a band.
  uint32_t rows = 0;
  // As the printer took it. Raster: its command; bit image: from its ESC 3
  // up to its ESC 2 or, when that never came, up to the cut.
  std::string bytes;
  // A bit image whose ESC 2 came (always true of a raster).
  bool closed = true;
  // Where the last band's dots end in `bytes` (a bit image).
  size_t bands_end = 0;
  // A picture cut short and completed blank: the start of a whole one, then
  // nothing but blank bytes (and, in a bit image, the LF that feeds the
  // band); or a header cut short that declares no dots.
  bool completed_blank = false;
  // Neither a whole copy nor completed blank.
  bool garbled = false;
};

struct WireRead {
  // Every picture followed by a cut, in order.
  std::vector<WirePicture> cut;
  // The whole ones among them, by rows.
  std::map<uint32_t, int> copies;
  int completed_blank = 0;
  int garbled = 0;
  // Pictures that another one, or an ESC @, replaced before any cut.
  int replaced = 0;
  // The byte at which the stream stopped being ESC/POS, if it did.
  std::optional<size_t> lost_at;
};

// A stream that ends inside a command (a killed service, a printer still
// reading) ends the reading there. A copy is whole when it is one of the
// picture commands `sent` (each copy's bytes as the driver built them); with
// none given, when it is the first picture of its kind and size on the wire
// that is not another's start completed blank, or the same as that one.
WireRead read_wire(std::string_view bytes, const std::vector<std::string>& sent = {});

// The copies a receipt printer cut, by the rows of their picture (16 + job
// number for the job pictures of the service's tests). A copy counts once its
// cut arrived; a picture completed blank is no copy. A stream that is not
// ESC/POS, a garbled copy or a picture never cut fails the test.
std::map<uint32_t, int> printed_copies(std::string_view bytes);

}  // namespace lumivista::test
