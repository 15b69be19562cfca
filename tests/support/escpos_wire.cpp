#include "support/escpos_wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace lumivista::test {

namespace {

bool only(std::string_view b, std::string_view chars) { return b.find_first_not_of(chars) == std::string_view::npos; }

const std::string_view kNul("\0", 1);
const std::string_view kNulOrLf("\0\n", 2);

// Whether `p` is the start of the picture `whole` cut short, completed with
// blank bytes: the same up to a point, blank after it. A bit image's blank
// rest also holds the LF that feeds its band, and never its ESC 2.
bool completes_blank(const WirePicture& p, const WirePicture& whole) {
  if (p.bit_image != whole.bit_image || p.bytes == whole.bytes) return false;
  if (p.bit_image && p.closed) return false;
  const auto [at, _] = std::mismatch(p.bytes.begin(), p.bytes.end(), whole.bytes.begin(), whole.bytes.end());
  return only(std::string_view(p.bytes).substr(static_cast<size_t>(at - p.bytes.begin())),
              p.bit_image ? kNulOrLf : kNul);
}

// A bit image cut without its ESC 2, with nothing to compare it with: after
// its last band only blank bytes, the LF that fed that band and at most an
// ESC 2 cut short after its ESC.
bool ends_as_completed(const WirePicture& p) {
  std::string_view tail = std::string_view(p.bytes).substr(p.bands_end);
  if (tail.ends_with(std::string_view("\x1b\0", 2))) tail.remove_suffix(2);
  return tail.find('\n') != std::string_view::npos && only(tail, kNulOrLf);
}

// A header cut short and completed blank declares no dots.
bool declares_no_dots(const WirePicture& p) {
  if (p.rows == 0) return true;
  return !p.bit_image && p.bytes.size() >= 6 && p.bytes[4] == '\0' && p.bytes[5] == '\0';
}

void judge(std::vector<WirePicture>& cut, const std::vector<std::string>& sent) {
  std::vector<WirePicture> given;
  for (const auto& s : sent) {
    WireRead read = read_wire(s + "\x1d\x56\x41\x01");
    if (read.cut.size() == 1) given.push_back(read.cut[0]);
    else ADD_FAILURE() << "a picture sent is not one ESC/POS picture";
  }
  auto completes_any = [&](const WirePicture& p, const std::vector<WirePicture>& pictures) {
    return std::any_of(pictures.begin(), pictures.end(), [&](const auto& w) { return completes_blank(p, w); });
  };
  // Without the pictures sent, the first of each kind and size stands for it.
  std::map<std::tuple<bool, uint32_t, size_t>, const WirePicture*> first;
  for (auto& p : cut) {
    if (declares_no_dots(p)) {
      p.completed_blank = true;
    } else if (!sent.empty()) {
      const bool whole = std::any_of(given.begin(), given.end(), [&](const auto& w) { return w.bytes == p.bytes; });
      p.completed_blank = !whole && completes_any(p, given);
      p.garbled = !whole && !p.completed_blank;
    } else if (completes_any(p, cut)) {
      p.completed_blank = true;
    } else if (!p.closed) {
      p.completed_blank = ends_as_completed(p);
      p.garbled = !p.completed_blank;
    } else {
      auto [at, is_first] = first.try_emplace({p.bit_image, p.rows, p.bytes.size()}, &p);
      p.garbled = !is_first && at->second->bytes != p.bytes;
    }
  }
}

}  // namespace

WireRead read_wire(std::string_view b, const std::vector<std::string>& sent) {
  WireRead out;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[i])); };
  // The picture since the last cut, when `is_open`. Not a std::optional:
  // GCC 12 takes its string for uninitialised there.
  WirePicture open;
  bool is_open = false;
  bool in_bit_image = false;        // between its ESC 3 and its ESC 2
  uint32_t bands = 0;
  auto replace_open = [&] {
    if (is_open) ++out.replaced;
    is_open = false;
    in_bit_image = false;
  };
  size_t p = 0;
  while (p < b.size()) {
    const std::string_view rest = b.substr(p);
    size_t n = 0;  // the length of the command at p
    bool closing = false, band = false;
    if (rest[0] == '\0') {
      n = 1;  // nothing, before a command or after one completed blank
    } else if (rest.starts_with("\x1b@")) {
      replace_open();
      n = 2;
    } else if (rest.starts_with(std::string_view("\x1b\0", 2))) {
      n = 2;  // a two-byte command completed blank: ESC @, or the bit image's ESC 2 or ESC *
      in_bit_image = false;
    } else if (rest.starts_with("\x1d" "W") || rest.starts_with("\x1d" "L")) {
      n = 4;
    } else if (rest.starts_with("\x1d" "V")) {
      if (rest.size() < 3) break;
      n = (byte(p + 2) == 0x41 || byte(p + 2) == 0x42) ? 4 : 3;
      if (rest.size() < n) break;
      if (is_open) {
        if (open.bit_image) open.rows = 24 * bands;
        out.cut.push_back(std::move(open));
        is_open = false;
      }
      in_bit_image = false;
    } else if (rest.starts_with(std::string_view("\x1dv0", 3))) {
      if (rest.size() < 8) break;
      const uint32_t row = byte(p + 4) | byte(p + 5) << 8, rows = byte(p + 6) | byte(p + 7) << 8;
      n = 8 + size_t{row} * rows;
      if (rest.size() < n) break;
      replace_open();
      open = WirePicture();
      open.rows = rows;
      open.bytes = rest.substr(0, n);
      is_open = true;
    } else if (rest.starts_with("\x1b" "3")) {
      if (rest.size() < 3) break;
      n = 3;
      replace_open();
      open = WirePicture();
      open.bit_image = true;
      open.closed = false;
      is_open = true;
      in_bit_image = true;
      bands = 0;
    } else if (in_bit_image && rest.starts_with("\x1b*")) {
      if (rest.size() < 5) break;
      const uint32_t m = byte(p + 2), columns = byte(p + 3) | byte(p + 4) << 8;
      n = 5 + size_t{columns} * (m == 32 || m == 33 ? 3 : 1);
      if (rest.size() < n) break;
      ++bands;
      band = true;
    } else if (rest[0] == '\n') {
      n = 1;  // a band's line fed, or an LF that ended one completed blank
    } else if (in_bit_image && rest.starts_with("\x1b" "2")) {
      n = 2;
      in_bit_image = false;
      closing = true;
    } else if (rest.size() < 4) {
      break;  // a command cut short at the end
    } else {
      out.lost_at = p;
      break;
    }
    if (is_open && open.bit_image && (!open.closed || closing)) {
      open.bytes += rest.substr(0, n);
      if (band) open.bands_end = open.bytes.size();
      if (closing) {
        open.closed = true;
        open.rows = 24 * bands;
      }
    }
    p += n;
  }
  judge(out.cut, sent);
  for (const auto& picture : out.cut) {
    if (picture.completed_blank) {
      ++out.completed_blank;
    } else if (picture.garbled) {
      ++out.garbled;
    } else {
      ++out.copies[picture.rows];
    }
  }
  return out;
}

std::map<uint32_t, int> printed_copies(std::string_view bytes) {
  WireRead read = read_wire(bytes);
  if (read.lost_at) ADD_FAILURE() << "not an ESC/POS command at byte " << *read.lost_at << " of " << bytes.size();
  if (read.garbled > 0) ADD_FAILURE() << read.garbled << " garbled copies";
  if (read.replaced > 0) ADD_FAILURE() << read.replaced << " pictures never cut";
  return read.copies;
}

}  // namespace lumivista::test
