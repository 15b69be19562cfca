#include "support/escpos_wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace lumivista::test {

namespace {

bool blank(std::string_view b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; });
}

// A raster picture that is another one of its size up to its last dot and
// blank after it: the start of that picture, completed blank.
bool completes_blank(const WirePicture& p, const std::vector<WirePicture>& all) {
  constexpr size_t kHeader = 8;
  if (p.rows == 0 || blank(std::string_view(p.bytes).substr(kHeader))) return true;
  const size_t dots_end = p.bytes.find_last_not_of('\0') + 1;
  for (const auto& other : all) {
    if (other.bit_image || other.bytes.size() != p.bytes.size() || other.bytes == p.bytes) continue;
    if (std::string_view(other.bytes).substr(0, dots_end) == std::string_view(p.bytes).substr(0, dots_end)) {
      return true;
    }
  }
  return false;
}

}  // namespace

WireRead read_wire(std::string_view b) {
  WireRead out;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[i])); };
  std::optional<WirePicture> open;  // the picture since the last cut, if any
  bool in_bit_image = false;        // between its ESC 3 and its ESC 2
  uint32_t bands = 0;
  size_t p = 0;
  while (p < b.size()) {
    const std::string_view rest = b.substr(p);
    size_t n = 0;  // the length of the command at p
    if (rest[0] == '\0') {
      n = 1;  // nothing, before a command or after one completed blank
    } else if (rest.starts_with("\x1b@")) {
      open.reset();
      in_bit_image = false;
      n = 2;
    } else if (rest.starts_with(std::string_view("\x1b\0", 2))) {
      n = 2;  // a two-byte command completed blank: ESC @, or the bit image's ESC 2 or ESC *
      if (in_bit_image) open->completed_blank = true;
      in_bit_image = false;
    } else if (rest.starts_with("\x1d" "W") || rest.starts_with("\x1d" "L")) {
      n = 4;
    } else if (rest.starts_with("\x1d" "V")) {
      if (rest.size() < 3) break;
      n = (byte(p + 2) == 0x41 || byte(p + 2) == 0x42) ? 4 : 3;
      if (rest.size() < n) break;
      if (open) {
        if (in_bit_image) open->completed_blank = true;
        out.cut.push_back(std::move(*open));
        open.reset();
      }
      in_bit_image = false;
    } else if (rest.starts_with(std::string_view("\x1dv0", 3))) {
      if (rest.size() < 8) break;
      const uint32_t row = byte(p + 4) | byte(p + 5) << 8, rows = byte(p + 6) | byte(p + 7) << 8;
      n = 8 + size_t{row} * rows;
      if (rest.size() < n) break;
      open = WirePicture{false, rows, std::string(rest.substr(0, n)), false};
    } else if (rest.starts_with("\x1b" "3")) {
      if (rest.size() < 3) break;
      n = 3;
      open = WirePicture{true, 0, std::string(), false};
      in_bit_image = true;
      bands = 0;
    } else if (in_bit_image && rest.starts_with("\x1b*")) {
      if (rest.size() < 5) break;
      const uint32_t m = byte(p + 2), columns = byte(p + 3) | byte(p + 4) << 8;
      n = 5 + size_t{columns} * (m == 32 || m == 33 ? 3 : 1);
      if (rest.size() < n) break;
      ++bands;
    } else if (rest[0] == '\n') {
      n = 1;  // a band's line fed, or an LF that ended one completed blank
    } else if (in_bit_image && rest.starts_with("\x1b" "2")) {
      n = 2;
      in_bit_image = false;
      open->rows = 24 * bands;
    } else if (rest.size() < 4) {
      break;  // a command cut short at the end
    } else {
      out.lost_at = p;
      break;
    }
    if (open && open->bit_image && (in_bit_image || rest.starts_with("\x1b" "2"))) open->bytes += rest.substr(0, n);
    p += n;
  }
  for (auto& picture : out.cut) {
    if (!picture.bit_image) picture.completed_blank = completes_blank(picture, out.cut);
    if (picture.completed_blank) {
      ++out.completed_blank;
    } else {
      ++out.copies[picture.rows];
    }
  }
  return out;
}

std::map<uint32_t, int> printed_copies(std::string_view bytes) {
  WireRead read = read_wire(bytes);
  if (read.lost_at) ADD_FAILURE() << "not an ESC/POS command at byte " << *read.lost_at << " of " << bytes.size();
  return read.copies;
}

}  // namespace lumivista::test
