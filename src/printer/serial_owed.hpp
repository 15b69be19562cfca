// What a receipt printer on a serial port still expects of a command the line
// took only in part, kept per port in the data folder so that whoever prints
// next on that port (another worker, the test print, the service after a
// restart) ends it first: blank bytes, then an LF for a bit-image line it
// holds, then a cut. A picture cut short that took in the start of the next
// print would print that as picture and swallow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace lumivista {

// What is owed before anything else may go to the port: `blank_bytes` of
// 0x00 (the rest of the command cut short; past its end a 0x00 is read as
// nothing), an LF when `line_feed` (GS V cuts only at the start of a line),
// then the cut, always.
struct OwedCommand {
  uint64_t blank_bytes = 0;
  bool line_feed = false;
  bool operator==(const OwedCommand&) const = default;
};

// How the printer reads a buffer the driver sends, for what it still expects
// when the line took only part of it.
struct BufferShape {
  enum class Kind : uint8_t {
    Command,   // one command: a header, a raster picture, an LF, the cut
    BitImage,  // ESC 3, bands of `band_bytes` each followed by an LF, ESC 2
    Blank,     // blank bytes ending a command that began before them
  };
  Kind kind = Kind::Command;
  size_t band_bytes = 0;

  static BufferShape command() { return {Kind::Command, 0}; }
  static BufferShape bit_image(size_t band_bytes) { return {Kind::BitImage, band_bytes}; }
  static BufferShape blank() { return {Kind::Blank, 0}; }
};

// What the printer may still expect of a buffer of `size` bytes of `shape`
// that the line took at least the first `sure` bytes of and at most the
// first `taken`: the most blank bytes any of those points leaves a command
// short of, and whether it may hold a bit-image band not yet fed.
OwedCommand owed_within(BufferShape shape, size_t size, size_t sure, size_t taken);

// "<data folder>/serial_owed/<port id>.json", the record of the port
// `port_id` (serial_port_id); fails for an id that cannot name a file.
Result<std::filesystem::path> owed_record_path(std::string_view port_id);

// The record at `path`: none when there is no file. A file that cannot be
// read, or read as a record, fails: that is not "nothing owed".
Result<std::optional<OwedCommand>> read_owed(const std::filesystem::path& path);
// Replaces the record whole (its folder made when missing).
Status write_owed(const std::filesystem::path& path, const OwedCommand& owed);
// Nothing is owed any more.
Status clear_owed(const std::filesystem::path& path);

}  // namespace lumivista
