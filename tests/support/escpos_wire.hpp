// What reached an ESC/POS receipt printer, read as the printer reads it: a
// raster picture (GS v 0) takes the bytes its header declares, whatever they
// are; a bit image (ESC 3 ... ESC 2) takes each ESC * band by its declared
// width; a 0x00 between commands is nothing. So a picture cut short that took
// in the start of the next print shows, and so does one completed blank.
#pragma once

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
  // As the printer took it, from its first command to its last.
  std::string bytes;
  // Cut short and completed blank: a bit image whose ESC 2 never came, or a
  // raster whose dots are a whole one's up to a point and blank after it
  // (told by comparing it with the other pictures of its size on the wire),
  // or blank throughout.
  bool completed_blank = false;
};

struct WireRead {
  // Every picture followed by a cut, in order.
  std::vector<WirePicture> cut;
  // The whole ones among them, by rows.
  std::map<uint32_t, int> copies;
  int completed_blank = 0;
  // The byte at which the stream stopped being ESC/POS, if it did.
  std::optional<size_t> lost_at;
};

// A stream that ends inside a command (a killed service, a printer still
// reading) ends the reading there.
WireRead read_wire(std::string_view bytes);

// The copies a receipt printer cut, by the rows of their picture (16 + job
// number for the job pictures of the service's tests). A copy counts once its
// cut arrived; a picture completed blank is no copy. A stream that is not
// ESC/POS fails the test.
std::map<uint32_t, int> printed_copies(std::string_view bytes);

}  // namespace lumivista::test
