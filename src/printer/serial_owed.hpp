// What a receipt printer on a serial port still expects of a command the line
// took only in part, kept per printer so that whoever prints next on it
// (another worker, the test print, the service after a restart) ends it
// first: blank bytes, then an LF for a bit-image line it holds, then a cut. A
// picture cut short that took in the start of the next print would print
// that as picture and swallow it.
//
// Nothing of it rests on one write succeeding: the process keeps what each
// printer is owed as well, for as long as the disk does not hold it, and a
// printer's record, once made, is rewritten in place, which a full disk
// still takes. A record read back is believed only as far as the driver
// could have written it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "printer/serial_picture.hpp"

namespace lumivista {

// What is owed before anything else may go to the printer: `blank_bytes` of
// 0x00 (the rest of the command cut short; past its end a 0x00 is read as
// nothing), an LF when `line_feed` (GS V cuts only at the start of a line),
// then the cut when `cut`, which every owed byte or LF comes with.
struct OwedCommand {
  uint64_t blank_bytes = 0;
  bool line_feed = false;
  bool cut = true;

  static constexpr OwedCommand nothing() { return {0, false, false}; }
  bool owes_anything() const { return cut || blank_bytes > 0 || line_feed; }
  bool operator==(const OwedCommand&) const = default;
};

// What the printer may still expect of a buffer of `size` bytes of `shape`
// that the line took at least the first `sure` bytes of and at most the
// first `taken`: the most blank bytes any of those points leaves a command
// short of, whether it may hold a bit-image band not yet fed, and a cut
// when either is owed.
OwedCommand owed_within(const BufferShape& shape, size_t size, size_t sure, size_t taken);

// "<data folder>/serial_owed/<device name>.json", the record of the printer
// on the device of that name (SerialPort::device_name); fails for a name
// that cannot name a file.
Result<std::filesystem::path> owed_record_path(std::string_view device_name);

// The record at `path`: none when there is no file. A file that cannot be
// read, or not as a record the driver could have written (a count of blank
// bytes past the longest command it sends, bytes owed without their cut),
// fails with the record's line over why: that is not "nothing owed".
Result<std::optional<OwedCommand>> read_owed(const std::filesystem::path& path);
// Stores `owed` as the record at `path`: rewritten in place where the file
// stands, else made whole (its folder made when missing). Every record has
// one size, so a rewrite needs no new space.
Status write_owed(const std::filesystem::path& path, const OwedCommand& owed);

// What this process knows the printer of the record at `path` is owed, for
// whoever holds that printer's port. The process's own memory of it when
// the disk has not taken that yet (stored now if it can be), else the
// record; a printer without a record gets one saying nothing is owed, made
// while the disk has room.
Result<OwedCommand> owed_now(const std::filesystem::path& path);
// Keeps `owed` for the printer of the record at `path`: in this process at
// once, and on disk as soon as the disk takes it (now, or at the next
// owed_now). A failure to store is logged when it begins and when it ends.
void keep_owed(const std::filesystem::path& path, const OwedCommand& owed);

}  // namespace lumivista
