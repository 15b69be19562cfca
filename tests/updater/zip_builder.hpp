// Builds ZIP archives byte by byte, so a test can make the ones no archiver
// would: repeated names, names with drive letters or backslashes, entries
// that claim another size, encrypted or unsupported ones.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumivista::test {

// Turns a list of entries into the bytes of a ZIP archive, held in memory. A ZipEntry carries the
// content together with optional overrides, set by chained calls, and ZipBuilder keeps entries in
// the order added, repeated names included. build works out the true body, method, checksum and
// size of an entry and lets an override replace what the headers say. deflated_zeros makes a body,
// size and checksum that can be handed to deflated_as.
struct ZipEntry {
  ZipEntry(std::string entry_name, std::string entry_data)
      : name(std::move(entry_name)), data(std::move(entry_data)) {}
  ZipEntry& stored() { return deflate = false, *this; }
  // Sets bit 0, the ZIP mark for an encrypted entry; the data itself stays plain.
  ZipEntry& encrypted() { return flags |= 1, *this; }
  ZipEntry& with_method(uint16_t m) { return method = m, *this; }
  // Changes the size in both headers and not the body: "x" declaring 250 MiB still takes a few
  // bytes.
  ZipEntry& declaring_size(uint32_t n) { return declared_size = n, *this; }
  ZipEntry& with_crc(uint32_t c) { return crc = c, *this; }
  // Deflated bytes made elsewhere (see deflated_zeros), stored as they are.
  ZipEntry& deflated_as(std::string body, uint32_t size, uint32_t checksum) {
    // data is not used for the body then, so size and checksum must come from the caller; build
    // would otherwise take them from data.
    raw = std::move(body);
    return declared_size = size, crc = checksum, *this;
  }

  std::string name;
  std::string data;
  bool deflate = true;
  uint16_t flags = 0x0800;  // names in UTF-8
  std::optional<uint16_t> method;          // another method number than stored/deflate
  std::optional<uint32_t> declared_size;   // a lie about the inflated size
  std::optional<uint32_t> crc;             // a wrong checksum
  std::optional<std::string> raw;          // deflated bytes given as they are
};

// `n` zero bytes deflated, made piece by piece (never held inflated), with
// their CRC-32: one body that many entries of a large archive can share.
struct DeflatedZeros {
  std::string body;
  uint32_t size = 0;
  uint32_t crc = 0;
};

inline DeflatedZeros deflated_zeros(uint32_t n) {
  const std::string piece(1u << 20, '\0');
  DeflatedZeros out;
  out.size = n;
  uLong crc = ::crc32(0, nullptr, 0);
  z_stream z{};
  // Negative window bits give raw deflate without the zlib header and trailer, the form ZIP
  // entries hold.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string buffer(1u << 16, '\0');
  uint32_t left = n;
  for (;;) {
    // For n of 2.5 MiB the pieces are 1, 1 and 0.5 MiB, the last one with Z_FINISH. For n = 0 a
    // single empty piece still ends the stream properly.
    uInt take = static_cast<uInt>(std::min<uint32_t>(left, static_cast<uint32_t>(piece.size())));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), take);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = take;
    left -= take;
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full buffer may mean that more output is waiting, so deflate is called again until it
    // leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.body.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  out.crc = static_cast<uint32_t>(crc);
  return out;
}

class ZipBuilder {
 public:
  ZipBuilder& add(ZipEntry e) {
    entries_.push_back(std::move(e));
    return *this;
  }
  ZipBuilder& add(std::string name, std::string data) { return add(ZipEntry{std::move(name), std::move(data)}); }

  // Local headers and bodies go to out while the central directory grows beside it, to be appended
  // once the bodies are all written. There is no ZIP64, so the count must fit 16 bits and sizes
  // and offsets 32.
  std::string build() const {
    std::string out, central;
    for (const auto& e : entries_) {
      std::string body = e.raw ? *e.raw : e.deflate ? raw_deflate(e.data) : e.data;
      // Ready-made deflated bytes are method 8 even after stored(), since raw also wins when the
      // body is chosen.
      uint16_t method = e.method.value_or(e.deflate || e.raw ? 8 : 0);
      uint32_t crc = e.crc.value_or(static_cast<uint32_t>(
          ::crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
      uint32_t size = e.declared_size.value_or(static_cast<uint32_t>(e.data.size()));
      auto offset = static_cast<uint32_t>(out.size());
      u32(out, 0x04034b50);
      u16(out, 20);
      u16(out, e.flags);
      u16(out, method);
      u16(out, 0);
      // The DOS date for 1 January 1980: year 0, month 1 shifted by 5, day 1. A fixed date keeps
      // equal entries giving equal archives.
      u16(out, 0x21);
      u32(out, crc);
      u32(out, static_cast<uint32_t>(body.size()));
      u32(out, size);
      u16(out, static_cast<uint16_t>(e.name.size()));
      u16(out, 0);
      out += e.name;
      out += body;

      u32(central, 0x02014b50);
      // The high byte 3 says Unix, which makes readers take the upper half of the attributes below
      // as a file mode, here a regular file with 0755.
      u16(central, 0x0314);
      u16(central, 20);
      u16(central, e.flags);
      u16(central, method);
      u16(central, 0);
      u16(central, 0x21);
      u32(central, crc);
      u32(central, static_cast<uint32_t>(body.size()));
      u32(central, size);
      u16(central, static_cast<uint16_t>(e.name.size()));
      u16(central, 0);
      u16(central, 0);
      u16(central, 0);
      u16(central, 0);
      u32(central, 0100755u << 16);
      u32(central, offset);
      central += e.name;
    }
    auto cd_offset = static_cast<uint32_t>(out.size());
    out += central;
    u32(out, 0x06054b50);
    u16(out, 0);
    u16(out, 0);
    u16(out, static_cast<uint16_t>(entries_.size()));
    u16(out, static_cast<uint16_t>(entries_.size()));
    u32(out, static_cast<uint32_t>(central.size()));
    u32(out, cd_offset);
    u16(out, 0);
    return out;
  }

 private:
  static void u16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
  }
  static void u32(std::string& s, uint32_t v) {
    u16(s, static_cast<uint16_t>(v & 0xffff));
    u16(s, static_cast<uint16_t>(v >> 16));
  }
  static std::string raw_deflate(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound leaves room for the worst case, so one call with Z_FINISH completes the stream.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

  std::vector<ZipEntry> entries_;
};

}  // namespace lumivista::test
