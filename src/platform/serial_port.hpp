// Serial ports by their Windows names ("COM3"): open with line settings and
// time-outs, write whole buffers, flush or discard what is still queued,
// close on release.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace lumivista {

enum class SerialParity : uint8_t { None, Even, Odd };
enum class SerialFlowControl : uint8_t { None, Hardware, Software };

struct SerialSettings {
  uint32_t baud_rate = 115200;
  uint8_t data_bits = 8;  // 7 or 8
  SerialParity parity = SerialParity::None;
  uint8_t stop_bits = 1;  // 1 or 2
  SerialFlowControl flow_control = SerialFlowControl::None;
  std::chrono::milliseconds read_timeout{5000};
  // A write or flush gives up once the line has taken no byte for this long;
  // one that makes progress is never cut, so a picture is sent whole.
  std::chrono::milliseconds write_timeout{5000};
};

// A write the port did not take whole: why, and how many of its bytes it
// took before it gave up. Those may still go out until they are discarded.
struct WriteFailure {
  Error error;
  size_t taken = 0;
};
using WriteResult = std::expected<void, WriteFailure>;

// An open port, held exclusively; closed when released.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Writes every byte or fails (the line taking nothing for the write
  // time-out is a failure).
  virtual WriteResult write_all(std::span<const uint8_t> bytes) = 0;
  // Waits until the written bytes have left the port: once it succeeds they
  // are on the line. One that fails leaves bytes queued.
  virtual Status flush() = 0;
  // Drops the written bytes still queued (TCOFLUSH), so none of them goes
  // out later, not even while the port closes. A pseudo-terminal shows no
  // queue (its flush returns at once), so there nothing is dropped: every
  // byte a write took reaches its other end.
  virtual Status discard() = 0;
  // Reads what arrives within the read time-out; 0 bytes when nothing came.
  virtual Result<size_t> read_some(std::span<uint8_t> buffer) = 0;
  // The name of the device the port is, the same whatever name opened it,
  // told while the port is held: "COMn" for /dev/ttyS<n-1>, else the
  // system's name of the device ("ttyUSB0", "pts-3" for /dev/pts/3), else
  // "char-<major>-<minor>". One file-name component.
  virtual const std::string& device_name() const = 0;
};

// n of a port name "COMn" (any letter case, n from 1 to 256 without a
// leading zero); none for any other name.
std::optional<unsigned> com_port_number(std::string_view port_name);

// The device a port name stands for: `COMn` (also `\\.\COMn`) is
// /dev/ttyS<n-1>; with LUMIVISTA_SERIAL_DIR set, the entry of that name in
// that folder (a single path component only).
Result<std::filesystem::path> resolve_serial_device(std::string_view port_name);

// Opens the named port for reading and writing in raw mode with `settings`.
// Any baud rate above 0 is taken, one without a standard constant as a
// custom rate. A port already held by anyone who opened it through here fails.
Result<std::unique_ptr<SerialPort>> open_serial_port(std::string_view port_name,
                                                     const SerialSettings& settings);

}  // namespace lumivista
