// Serial ports over termios. Exclusive use takes both TIOCEXCL and flock:
// root is not stopped by TIOCEXCL, and the service runs as root.
#include "platform/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "platform/env.hpp"

namespace lumivista {

namespace {

Error sys_error(std::string_view what, const std::filesystem::path& device, int err) {
  Error e = Error::from_errno(err);
  e.add_context(fmt::format("{} {}", what, device.string()));
  return e;
}

bool speed_for(uint32_t baud, speed_t& out) {
  struct Entry {
    uint32_t baud;
    speed_t speed;
  };
  static constexpr Entry kSpeeds[] = {
      {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
      {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
      {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
      {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
      {4000000, B4000000},
  };
  for (const auto& e : kSpeeds) {
    if (e.baud == baud) {
      out = e.speed;
      return true;
    }
  }
  return false;
}

// The kernel's struct termios2, which carries a baud rate as a number: its
// header, <asm/termbits.h>, cannot be included beside <termios.h>.
struct termios2 {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};
constexpr tcflag_t kBother = 0010000;  // the rate is in c_ispeed / c_ospeed

// A rate without a B-constant (14400, 28800, 56000, 128000, 256000 ...),
// set on a line whose other settings are in place.
Status set_custom_baud(int fd, const std::filesystem::path& device, uint32_t baud) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return fail(sys_error("TCGETS2", device, errno));
  // The input rate bits (CBAUD shifted by 16) are cleared: the same rate both ways.
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << 16));
  t.c_cflag |= kBother;
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  if (ioctl(fd, TCSETS2, &t) != 0) return fail(sys_error("TCSETS2", device, errno));
  return ok();
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Whether the terminal open at `fd` is a pseudo-terminal's slave (majors 136
// to 143): its output queue always reads empty, whatever its other end has
// not read yet.
bool pseudo_terminal(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  return major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

// The name of the terminal device `st` tells, as SerialPort::device_name
// gives it: from the device's numbers, never from the path that reached it.
std::string device_name_of(const struct stat& st) {
  const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
  std::string name;
  if (maj >= 136 && maj <= 143) {
    // A pseudo-terminal's slave has no entry in sysfs.
    name = fmt::format("pts-{}", ((maj - 136) << 20) + min);
  } else {
    // The kernel's name of the device: where its sysfs entry leads.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fmt::format("/sys/dev/char/{}:{}", maj, min), ec);
    if (!ec) name = target.filename().string();
  }
  unsigned n = 0;
  const std::string_view digits = std::string_view(name).substr(std::min<size_t>(name.size(), 4));
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (name.starts_with("ttyS") && !digits.empty() && err == std::errc() && end == digits.data() + digits.size()) {
    return fmt::format("COM{}", n + 1);
  }
  if (name.empty() || name == "." || name == "..") return fmt::format("char-{}-{}", maj, min);
  return name;
}

class TermiosPort final : public SerialPort {
 public:
  TermiosPort(int fd, std::filesystem::path device, SerialSettings settings, std::string device_name)
      : fd_(fd),
        device_(std::move(device)),
        settings_(settings),
        queue_seen_(!pseudo_terminal(fd)),
        device_name_(std::move(device_name)) {}
  ~TermiosPort() override {
    ioctl(fd_, TIOCNXCL);
    close(fd_);  // also drops the flock
  }
  TermiosPort(const TermiosPort&) = delete;
  TermiosPort& operator=(const TermiosPort&) = delete;

  // Nothing but the line cuts a write short: a program asked to stop still
  // finishes the picture it is sending.
  WriteResult write_all(std::span<const uint8_t> bytes) override {
    auto deadline = std::chrono::steady_clock::now() + settings_.write_timeout;
    size_t done = 0;
    auto failed = [&](int err) { return std::unexpected(WriteFailure{sys_error("write", device_, err), done}); };
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        deadline = std::chrono::steady_clock::now() + settings_.write_timeout;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return failed(errno);
      const int left = remaining_ms(deadline);
      if (left == 0) return failed(ETIMEDOUT);
      pollfd p{fd_, POLLOUT, 0};
      int r = poll(&p, 1, left);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return failed(errno);
    }
    return {};
  }

  // tcdrain alone would wait forever on a line held up by flow control, so
  // the output queue is watched against the write time-out first.
  Status flush() override {
    auto deadline = std::chrono::steady_clock::now() + settings_.write_timeout;
    int last = -1;
    for (;;) {
      int queued = 0;
      if (ioctl(fd_, TIOCOUTQ, &queued) != 0) return fail(sys_error("TIOCOUTQ", device_, errno));
      if (queued <= 0) break;
      if (last >= 0 && queued < last) deadline = std::chrono::steady_clock::now() + settings_.write_timeout;
      last = queued;
      if (std::chrono::steady_clock::now() >= deadline) return fail(sys_error("tcdrain", device_, ETIMEDOUT));
      usleep(1000);
    }
    while (tcdrain(fd_) != 0) {
      if (errno != EINTR) return fail(sys_error("tcdrain", device_, errno));
    }
    return ok();
  }

  // A flush of a pseudo-terminal returns at once, with the bytes still
  // unread at its other end: dropping them would drop bytes a flush told
  // were out. There nothing is dropped, so all a write took arrives.
  Status discard() override {
    if (!queue_seen_) return ok();
    if (tcflush(fd_, TCOFLUSH) != 0) return fail(sys_error("tcflush", device_, errno));
    return ok();
  }

  Result<size_t> read_some(std::span<uint8_t> buffer) override {
    auto deadline = std::chrono::steady_clock::now() + settings_.read_timeout;
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return fail(sys_error("read", device_, errno));
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, remaining_ms(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(sys_error("read", device_, errno));
      if (r == 0) return size_t{0};
    }
  }

  const std::string& device_name() const override { return device_name_; }

 private:
  int fd_;
  std::filesystem::path device_;
  SerialSettings settings_;
  bool queue_seen_;  // TIOCOUTQ tells what is still to go out
  std::string device_name_;
};

Status apply_settings(int fd, const std::filesystem::path& device, const SerialSettings& s) {
  if (s.baud_rate == 0) return fail("{}: unsupported baud rate 0", device.string());
  speed_t speed = B38400;  // replaced below when the rate has no constant
  const bool standard = speed_for(s.baud_rate, speed);
  if (s.data_bits != 7 && s.data_bits != 8) {
    return fail("{}: unsupported data bits {}", device.string(), s.data_bits);
  }
  if (s.stop_bits != 1 && s.stop_bits != 2) {
    return fail("{}: unsupported stop bits {}", device.string(), s.stop_bits);
  }
  termios t{};
  if (tcgetattr(fd, &t) != 0) return fail(sys_error("tcgetattr", device, errno));
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= s.data_bits == 7 ? CS7 : CS8;
  if (s.parity != SerialParity::None) t.c_cflag |= PARENB;
  if (s.parity == SerialParity::Odd) t.c_cflag |= PARODD;
  if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (s.flow_control == SerialFlowControl::Hardware) t.c_cflag |= CRTSCTS;
  if (s.flow_control == SerialFlowControl::Software) t.c_iflag |= IXON | IXOFF;
  // Reads are paced by poll, so the driver-level wait is off.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) {
    return fail(sys_error("cfsetspeed", device, errno));
  }
  if (tcsetattr(fd, TCSANOW, &t) != 0) return fail(sys_error("tcsetattr", device, errno));
  if (!standard) return set_custom_baud(fd, device, s.baud_rate);
  return ok();
}

// The entry of LUMIVISTA_SERIAL_DIR a name picks, or none while the variable
// is unset.
Result<std::optional<std::filesystem::path>> serial_dir_entry(std::string_view name) {
  auto dir = platform::env_text("LUMIVISTA_SERIAL_DIR");
  if (!dir || dir->empty()) return std::optional<std::filesystem::path>();
  // The name comes from a profile: it may only pick an entry of the folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail("invalid serial port name: {}", name);
  }
  return std::optional(std::filesystem::path(*dir) / std::string(name));
}

std::optional<unsigned> com_number_of(std::string_view name) {
  if (name.starts_with("\\\\.\\")) name.remove_prefix(4);
  return com_port_number(name);
}

}  // namespace

Result<std::filesystem::path> resolve_serial_device(std::string_view name) {
  auto entry = serial_dir_entry(name);
  if (!entry) return fail(entry.error());
  if (*entry) return **entry;
  if (auto n = com_number_of(name)) return std::filesystem::path(fmt::format("/dev/ttyS{}", *n - 1));
  return fail("invalid serial port name: {}", name);
}

std::optional<unsigned> com_port_number(std::string_view name) {
  if (name.size() <= 3 || (name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') ||
      (name[2] != 'M' && name[2] != 'm')) {
    return std::nullopt;
  }
  unsigned n = 0;
  auto digits = name.substr(3);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 1 || n > 256 || digits[0] == '0') {
    return std::nullopt;
  }
  return n;
}

Result<std::unique_ptr<SerialPort>> open_serial_port(std::string_view port_name,
                                                     const SerialSettings& settings) {
  auto device = resolve_serial_device(port_name);
  if (!device) return fail(device.error());
  int fd = ::open(device->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(sys_error("open", *device, errno));
  auto fail_closed = [&](Error e) -> Result<std::unique_ptr<SerialPort>> {
    close(fd);
    return fail(std::move(e));
  };
  if (!isatty(fd)) return fail_closed(sys_error("open", *device, ENOTTY));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return fail_closed(sys_error("lock", *device, errno == EWOULDBLOCK ? EBUSY : errno));
  }
  if (ioctl(fd, TIOCEXCL) != 0) return fail_closed(sys_error("TIOCEXCL", *device, errno));
  // What the descriptor stands for, now that the lock on it is held.
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    ioctl(fd, TIOCNXCL);
    return fail_closed(sys_error("fstat", *device, err));
  }
  if (auto applied = apply_settings(fd, *device, settings); !applied) {
    ioctl(fd, TIOCNXCL);
    return fail_closed(applied.error());
  }
  return std::unique_ptr<SerialPort>(new TermiosPort(fd, *device, settings, device_name_of(st)));
}

}  // namespace lumivista
