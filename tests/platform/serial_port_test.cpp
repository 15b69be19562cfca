// Serial ports: name mapping, raw line settings and exclusive use, over a pty pair.
#include <gtest/gtest.h>
#include <termios.h>

#include <array>

#include "fakes/pty_pair.hpp"
#include "platform/serial_port.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

using test::PtyPair;
using test::ScopedEnv;
using test::TempDir;

TEST(SerialDeviceName, ComNamesMapToTtyS) {
  ScopedEnv no_dir("LUMIVISTA_SERIAL_DIR", nullptr);
  const std::pair<const char*, const char*> good[] = {
      {"COM1", "/dev/ttyS0"}, {"COM12", "/dev/ttyS11"}, {"\\\\.\\COM3", "/dev/ttyS2"}, {"com2", "/dev/ttyS1"}};
  for (auto [name, device] : good) {
    auto r = resolve_serial_device(name);
    ASSERT_TRUE(r) << name << ": " << r.error().full();
    EXPECT_EQ(r->string(), device) << name;
  }
  // COM0 would map to -1, and COM01 would be a second spelling of COM1. A device path is refused
  // too, so a caller cannot step around the mapping.
  for (const char* bad : {"", "COM", "COM0", "COM01", "COM1x", "LPT1", "/dev/ttyS0", "../COM1"}) {
    EXPECT_FALSE(resolve_serial_device(bad)) << bad;
  }
}

TEST(SerialDeviceName, SerialDirNamesOneEntryOfTheFolder) {
  TempDir dir("lv-serial");
  ScopedEnv env("LUMIVISTA_SERIAL_DIR", dir.path().c_str());
  auto r = resolve_serial_device("COM3");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, dir / "COM3");
  // With the folder set, a name must be one plain entry in it; separators and dot names could lead
  // out of the folder.
  for (const char* bad : {"", ".", "..", "../etc/passwd", "a/b"}) EXPECT_FALSE(resolve_serial_device(bad)) << bad;
}

// Gives each test a pty whose slave end is linked as COM3 in a temporary serial folder, so
// open_serial_port reaches it by the ordinary name lookup. The test plays the device through the
// other end.
class SerialPortOverPty : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the link
    // being there.
    ASSERT_TRUE(pty.ok()) << pty.error();
    ASSERT_TRUE(pty.link_as(dir.path(), "COM3"));
  }
  TempDir dir{"lv-serial"};
  // Declared after dir because it uses its path. Members are destroyed in reverse order, so the
  // variable is put back before the folder object goes.
  ScopedEnv env{"LUMIVISTA_SERIAL_DIR", dir.path().c_str()};
  PtyPair pty;
};

TEST_F(SerialPortOverPty, EveryByteValuePassesUnchanged) {
  auto port = open_serial_port("COM3", SerialSettings{});
  ASSERT_TRUE(port) << port.error().full();
  std::vector<uint8_t> bytes;
  // Three rounds of 256 values make 768 bytes. Among them are values a terminal in line mode would
  // act on or change, such as 3 (interrupt), 10 (newline) and 17 and 19 (flow control).
  for (int round = 0; round < 3; ++round) {
    for (int v = 0; v < 256; ++v) bytes.push_back(static_cast<uint8_t>(v));
  }
  ASSERT_TRUE((*port)->write_all(bytes));
  ASSERT_TRUE((*port)->flush());
  ASSERT_TRUE(pty.wait_for_bytes(bytes.size(), std::chrono::seconds(5)));
  EXPECT_EQ(pty.received(), std::string(bytes.begin(), bytes.end()));
}

TEST_F(SerialPortOverPty, LineSettingsAreApplied) {
  struct Case {
    SerialSettings s;
    speed_t speed;
  };
  const Case cases[] = {
      {{9600, 7, SerialParity::Even, 2, SerialFlowControl::Hardware}, B9600},
      {{115200, 8, SerialParity::Odd, 1, SerialFlowControl::Software}, B115200},
      {{19200, 8, SerialParity::None, 1, SerialFlowControl::None}, B19200},
  };
  // The cases share one terminal, so an open must also turn flags off: after the first case, the
  // second must show neither CSTOPB nor CRTSCTS. Each port is released at the end of its round,
  // which lets the next one open COM3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s.baud_rate);
    auto port = open_serial_port("COM3", c.s);
    ASSERT_TRUE(port) << port.error().full();
    termios t{};
    // Line settings belong to the terminal and not to a descriptor, so the pty's own slave
    // descriptor shows what the port has set.
    ASSERT_EQ(tcgetattr(pty.slave_fd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    // A pty always reads back 8 data bits without parity enable; the odd
    // flag and everything else survive.
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.s.parity == SerialParity::Odd);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.s.stop_bits == 2);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.s.flow_control == SerialFlowControl::Hardware);
    EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) != 0, c.s.flow_control == SerialFlowControl::Software);
    // Raw: no output translation, no echo, no line editing.
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  }
}

TEST_F(SerialPortOverPty, APortIsHeldExclusivelyUntilReleased) {
  auto first = open_serial_port("COM3", SerialSettings{});
  ASSERT_TRUE(first) << first.error().full();
  auto second = open_serial_port("COM3", SerialSettings{});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().full().find("Device or resource busy"), std::string::npos) << second.error().full();
  // Destroying the port object is what frees the device; without this the open below would be
  // refused as busy like the second one.
  first->reset();
  EXPECT_TRUE(open_serial_port("COM3", SerialSettings{}));
}

// The port tells the device it is, not the name that reached it: every name
// of one device gives the same readable name.
TEST_F(SerialPortOverPty, EveryNameOfOneDeviceTellsTheSameDevice) {
  ASSERT_TRUE(pty.link_as(dir.path(), "COM8"));
  // A slave path of /dev/pts/4, for example, gives "pts-4".
  const std::string expected = "pts-" + std::filesystem::path(pty.slave_path()).filename().string();
  for (const char* name : {"COM3", "COM8"}) {
    // The port goes out of scope before the next name is tried; both names are one device, so
    // holding it would make the second open fail.
    auto port = open_serial_port(name, SerialSettings{});
    ASSERT_TRUE(port) << port.error().full();
    EXPECT_EQ((*port)->device_name(), expected) << name;
  }
}

TEST_F(SerialPortOverPty, ReadReturnsNothingWhenTheTimeOutPasses) {
  SerialSettings s;
  s.read_timeout = std::chrono::milliseconds(20);
  auto port = open_serial_port("COM3", s);
  ASSERT_TRUE(port);
  std::array<uint8_t, 16> buf{};
  auto n = (*port)->read_some(buf);
  ASSERT_TRUE(n) << n.error().full();
  // A time-out counts as success with zero bytes, so a caller has to look at the count and not
  // just at the result.
  EXPECT_EQ(*n, 0u);
}

// A write the other end stops taking gives up after its time-out and tells
// how much it took; a pseudo-terminal shows no queue, so a discard drops
// none of that: it all arrives once the other end reads again.
TEST_F(SerialPortOverPty, AStalledWriteTellsWhatItTookAndADiscardKeepsIt) {
  SerialSettings s;
  s.write_timeout = std::chrono::milliseconds(200);
  auto port = open_serial_port("COM3", s);
  ASSERT_TRUE(port) << port.error().full();
  pty.pause_reading();
  // 256 KiB is far more than a pty buffers, so with the reader paused the write stalls partway and
  // the count taken lies strictly between zero and the whole.
  const std::vector<uint8_t> bytes(256 * 1024, 0x55);
  auto written = (*port)->write_all(bytes);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().error.full().find("Connection timed out"), std::string::npos) << written.error().error.full();
  const size_t taken = written.error().taken;
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, bytes.size());
  ASSERT_TRUE((*port)->discard());
  // The port goes before reading resumes, so nothing can be added to what was already taken.
  port->reset();
  pty.resume_reading();
  ASSERT_TRUE(pty.wait_for_bytes(taken, std::chrono::seconds(5)));
  // Waiting for one byte more has to time out; this shows that the reported count was not too low.
  EXPECT_FALSE(pty.wait_for_bytes(taken + 1, std::chrono::milliseconds(200)));
  EXPECT_EQ(pty.received(), std::string(taken, '\x55'));
}

TEST_F(SerialPortOverPty, BadDevicesAndSettingsFailWithTheSystemText) {
  test::write_file(dir / "COM5", "not a terminal");
  struct Case {
    const char* port;
    uint32_t baud;
    const char* text;
  };
  // COM4 has no entry in the folder, COM5 is a plain file that exists but is no terminal, and COM3
  // is a good device given a bad speed.
  const Case cases[] = {
      {"COM4", 9600, "No such file or directory"},
      {"COM5", 9600, "Inappropriate ioctl for device"},
      {"COM3", 0, "unsupported baud rate 0"},
  };
  for (const auto& c : cases) {
    SerialSettings s;
    s.baud_rate = c.baud;
    auto r = open_serial_port(c.port, s);
    ASSERT_FALSE(r) << c.port;
    EXPECT_NE(r.error().full().find(c.text), std::string::npos) << r.error().full();
  }
  // A failed open leaves the port free.
  EXPECT_TRUE(open_serial_port("COM3", SerialSettings{}));
}

}  // namespace
}  // namespace lumivista
