#include "printer/serial.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "common/log.hpp"
#include "image_proc/pipeline.hpp"
#include "printer/serial_owed.hpp"
#include "printer/thermal_fit.hpp"

namespace lumivista {

namespace {

using std::chrono::milliseconds;

constexpr size_t kPieceSize = 4096;
constexpr uint32_t kMax16 = 0xFFFF;
constexpr int kOpenAttempts = 3;

// One byte per pixel, 1 for a dark dot.
std::vector<uint8_t> dark_dots(const image::Image& img) {
  image::Image converted;
  const image::Image& grey = img.channels == 1 ? img : (converted = image::to_grey(img));
  std::vector<uint8_t> dots(grey.data.size());
  std::transform(grey.data.begin(), grey.data.end(), dots.begin(),
                 [](uint8_t v) { return static_cast<uint8_t>(v < 128); });
  return dots;
}

Error with_context(Error e, std::string line) {
  e.add_context(std::move(line));
  return e;
}

void push16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v % 256));
  out.push_back(static_cast<uint8_t>(v / 256));
}

SerialSettings settings_for(const BixolonConfig& config, const SerialLine& line) {
  SerialSettings s;
  s.baud_rate = config.baud_rate;
  s.data_bits = line.data_bits;
  s.stop_bits = line.stop_bits;
  s.parity = line.parity == Parity::Even  ? SerialParity::Even
             : line.parity == Parity::Odd ? SerialParity::Odd
                                          : SerialParity::None;
  s.flow_control = line.flow_control == FlowControl::Hardware   ? SerialFlowControl::Hardware
                   : line.flow_control == FlowControl::Software ? SerialFlowControl::Software
                                                                : SerialFlowControl::None;
  s.read_timeout = milliseconds(5000);
  s.write_timeout = milliseconds(5000);
  return s;
}

constexpr uint8_t kLineFeed[] = {0x0A};
constexpr uint8_t kCut[] = {0x1D, 0x56, 0x41, 0x01};
// The blank bytes that end a command cut short go out a piece at a time.
constexpr std::array<uint8_t, kPieceSize> kBlankPiece{};

// What a buffer is to the printer, for what it holds once the line took it.
enum class Stage : uint8_t { Setup, Picture, LineFeed, Cut, Blank };

// The port during one print: every send goes through it. One that the line
// takes only in part discards what is still queued and, while the port (and
// its lock) is held, leaves on disk what the printer still expects of it,
// for whoever prints next on this port.
class JobLine {
 public:
  JobLine(SerialPort& port, Sleeper& sleeper, std::filesystem::path record)
      : port_(port), sleeper_(sleeper), record_(std::move(record)) {}

  // Ends first what an earlier print left owed on this port: its blank
  // bytes, its LF, a cut. A record that cannot be read fails the print.
  Status finish_owed() {
    auto owed = read_owed(record_);
    if (!owed) return fail(owed.error());
    if (!*owed) return ok();
    log::info(SerialPrinter::kLogTarget, "[ESC/POS] 끊긴 명령 마무리: 빈 바이트 {}{} + 절단", (*owed)->blank_bytes,
              (*owed)->line_feed ? " + LF" : "");
    uncut_ = true;
    line_open_ = (*owed)->line_feed;
    Status sent = ok();
    if ((*owed)->blank_bytes > 0) sent = send_run({}, (*owed)->blank_bytes, Stage::Blank, BufferShape::blank());
    if (sent && line_open_) sent = send(kLineFeed, Stage::LineFeed);
    if (sent) sent = send(kCut, Stage::Cut);
    if (!sent) return fail(std::move(sent.error().add_context("이전 인쇄의 끊긴 명령 마무리 실패")));
    sleeper_.sleep_for(milliseconds(200));
    if (auto cleared = clear_owed(record_); !cleared) {
      log::warn(SerialPrinter::kLogTarget, "{}", cleared.error().full());
    }
    return ok();
  }

  Status send(std::span<const uint8_t> bytes, Stage stage, BufferShape shape = BufferShape::command()) {
    return send_run(bytes, bytes.size(), stage, shape);
  }

 private:
  // `size` bytes: those of `bytes`, or blank ones when it is empty. Each
  // piece is written whole and flushed; what a flush returned from is on
  // the line, what a write took may or may not get there.
  Status send_run(std::span<const uint8_t> bytes, size_t size, Stage stage, BufferShape shape) {
    size_t offset = 0;
    while (offset < size) {
      const size_t n = std::min(kPieceSize, size - offset);
      auto piece = bytes.empty() ? std::span<const uint8_t>(kBlankPiece).first(n) : bytes.subspan(offset, n);
      if (auto st = port_.write_all(piece); !st) {
        Error why = with_context(std::move(st.error().error), fmt::format("COM 포트 전송 실패 (offset {})", offset));
        return cut_short(std::move(why), stage, shape, size, offset, offset + st.error().taken);
      }
      if (auto st = port_.flush(); !st) {
        return cut_short(with_context(st.error(), "COM 포트 flush 실패"), stage, shape, size, offset, offset + n);
      }
      offset += n;
      if (offset < size) sleeper_.sleep_for(milliseconds(10));
    }
    if (stage == Stage::Picture) uncut_ = true;
    if (stage == Stage::LineFeed) line_open_ = false;
    if (stage == Stage::Cut) uncut_ = false;
    log::debug(SerialPrinter::kLogTarget, "COM 전송 완료: {} bytes", size);
    return ok();
  }

  // The line surely took the first `sure` bytes and at most the first
  // `taken`. What is still queued is dropped, and whatever command the
  // printer may be inside at any point between is recorded as owed.
  std::unexpected<Error> cut_short(Error why, Stage stage, BufferShape shape, size_t size, size_t sure, size_t taken) {
    if (auto dropped = port_.discard(); !dropped) {
      log::warn(SerialPrinter::kLogTarget, "{}", dropped.error().full());
    }
    if (stage == Stage::Picture && taken > 0) uncut_ = true;
    OwedCommand owed = owed_within(shape, size, sure, taken);
    owed.line_feed = owed.line_feed || line_open_;
    if (owed.blank_bytes > 0 || owed.line_feed || uncut_) {
      log::warn(SerialPrinter::kLogTarget, "[ESC/POS] 끊긴 명령 기록: 빈 바이트 {}{} + 절단", owed.blank_bytes,
                owed.line_feed ? " + LF" : "");
      if (auto kept = write_owed(record_, owed); !kept) {
        log::error(SerialPrinter::kLogTarget, "{}", kept.error().full());
      }
    }
    return fail(std::move(why));
  }

  SerialPort& port_;
  Sleeper& sleeper_;
  std::filesystem::path record_;
  // An LF is owed before the printer's line is fed (a band ended blank).
  bool line_open_ = false;
  // The printer may hold output not yet cut off.
  bool uncut_ = false;
};

}  // namespace

Result<std::vector<uint8_t>> escpos_raster(const image::Image& grey) {
  const uint32_t w = grey.width, h = grey.height;
  const uint32_t row_bytes = (w + 7) / 8;
  if (row_bytes > kMax16) return fail("래스터 이미지 폭 {}px 이 ESC/POS 헤더 한도를 넘음", w);
  if (h > kMax16) return fail("래스터 이미지 높이 {}px 이 ESC/POS 헤더 한도 65535 를 넘음", h);
  std::vector<uint8_t> out;
  out.reserve(8 + size_t{row_bytes} * h);
  out.insert(out.end(), {0x1D, 0x76, 0x30, 0x00});
  push16(out, row_bytes);
  push16(out, h);
  const size_t start = out.size();
  out.resize(start + size_t{row_bytes} * h);
  pack_dark_dots(grey, out.data() + start);
  return out;
}

Result<std::vector<uint8_t>> escpos_bit_image(const image::Image& grey) {
  const uint32_t w = grey.width, h = grey.height;
  if (w > kMax16) return fail("비트 이미지 폭 {}px 이 ESC/POS 헤더 한도 65535 를 넘음", w);
  const auto dots = dark_dots(grey);
  const uint32_t bands = (h + 23) / 24;
  std::vector<uint8_t> out;
  out.reserve(5 + size_t{bands} * (3 * size_t{w} + 6));
  out.insert(out.end(), {0x1B, 0x33, 0x18});
  for (uint32_t b = 0; b < bands; ++b) {
    out.insert(out.end(), {0x1B, 0x2A, 0x21});
    push16(out, w);
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t k = 0; k < 3; ++k) {
        uint8_t byte = 0;
        for (uint32_t bit = 0; bit < 8; ++bit) {
          uint32_t y = 24 * b + 8 * k + bit;
          if (y < h && dots[size_t{y} * w + x]) byte |= static_cast<uint8_t>(0x80u >> bit);
        }
        out.push_back(byte);
      }
    }
    out.push_back(0x0A);
  }
  out.insert(out.end(), {0x1B, 0x32});
  return out;
}

SerialPrinter::SerialPrinter(std::string name, BixolonConfig config, SerialLine line, uint32_t print_width,
                             bool bit_image, ImageProcessingConfig image_config)
    : name_(std::move(name)),
      config_(std::move(config)),
      line_(line),
      print_width_(print_width),
      bit_image_(bit_image),
      image_config_(image_config) {}

Result<std::unique_ptr<SerialPrinter>> SerialPrinter::from_profile(const PrinterProfile& profile,
                                                                   const ImageProcessingConfig& image_config) {
  const auto* serial = profile.connection.get<Connection::Serial>();
  if (!serial) return fail("SerialPrinter 는 Connection::Serial 만 지원 (profile id={})", profile.id);
  if (serial->data_bits != 7 && serial->data_bits != 8) {
    return fail("지원하지 않는 data_bits: {}", serial->data_bits);
  }
  if (serial->stop_bits != 1 && serial->stop_bits != 2) {
    return fail("지원하지 않는 stop_bits: {}", serial->stop_bits);
  }
  BixolonConfig config = BixolonConfig::defaults();
  config.com_port = serial->com_port;
  config.baud_rate = serial->baud_rate;
  SerialLine line{serial->data_bits, serial->parity, serial->stop_bits, serial->flow_control};
  return std::make_unique<SerialPrinter>(profile.name, config.clamped(), line, profile.print_width,
                                         profile.model == PrinterModel::BixolonSrp350III, image_config);
}

Status SerialPrinter::connect() {
  status_ = PrinterStatus::ready();
  log::info(kLogTarget, "시리얼 프린터 설정 완료: {} ({}bps, ESC/POS)", config_.com_port, config_.baud_rate);
  return ok();
}

Status SerialPrinter::disconnect() {
  status_ = PrinterStatus::disconnected();
  log::info(kLogTarget, "시리얼 프린터 연결 해제");
  return ok();
}

PrintResult SerialPrinter::print(std::span<const uint8_t> image_bytes, uint32_t copies) {
  auto src = ThermalSource::read(image_bytes, print_width_, ThermalImageParams::from_config(image_config_), &scratch_);
  if (!src) return undecodable_picture(std::move(src.error()));
  return print_source(*src, copies);
}

PrintResult SerialPrinter::print_image(const image::Image& img, uint32_t copies) {
  return print_source(ThermalSource::of(img), copies);
}

PrintResult SerialPrinter::print_source(const ThermalSource& img, uint32_t copies) {
  if (!status_.is_ready()) return fail("프린터가 연결되지 않음");
  if (print_width_ == 0) return fail("인쇄 폭이 0 이라 인쇄할 수 없음");
  if (print_width_ > kMax16) return fail("인쇄 폭 {} 이 ESC/POS 한도 65535 를 넘음", print_width_);
  // The raster header holds the height in 16 bits (the bit image's bands
  // hold none): refused before the pipeline builds a picture that could
  // never be sent.
  if (auto fits = check_thermal_fit({img.width(), img.height()}, print_width_,
                                    bit_image_ ? std::nullopt : std::optional<uint32_t>(kMax16),
                                    "래스터 이미지 높이 {}px 이 ESC/POS 헤더 한도 65535 를 넘음");
      !fits) {
    return not_printable_here(std::move(fits.error()));
  }
  return run_job(img, copies);
}

PrintResult SerialPrinter::run_job(const ThermalSource& img, uint32_t copies) {
  const std::string& port_name = config_.com_port;
  status_ = PrinterStatus::printing();
  log::info(kLogTarget, "[ESC/POS] 인쇄 시작: COM={}, copies={}", port_name, copies);
  log::info(kLogTarget, "[ESC/POS] 원본 이미지: {}x{}", img.width(), img.height());
  log::info(kLogTarget, "[ESC/POS] 이미지 처리 중 ({}px 폭)...", print_width_);

  auto processed = process_thermal_image(img, print_width_, ThermalImageParams::from_config(image_config_), &scratch_);
  if (!processed) return fail(with_context(processed.error(), "이미지 처리 실패"));
  const uint32_t w = processed->width, h = processed->height;
  log::info(kLogTarget, "[ESC/POS] 이미지 처리 완료: {}x{}", w, h);

  auto picture = bit_image_ ? escpos_bit_image(*processed) : escpos_raster(*processed);
  if (!picture) return fail(picture.error());

  auto id = serial_port_id(port_name);
  if (!id) return fail(id.error());
  auto record = owed_record_path(*id);
  if (!record) return fail(record.error());
  auto port = open_port();
  if (!port) return fail(port.error());
  JobLine line(**port, *sleeper_, std::move(*record));
  if (auto st = line.finish_owed(); !st) return failed_after_copies(0, std::move(st.error()));

  log::info(kLogTarget, "[ESC/POS] 프린터 초기화 + 래스터 이미지 전송");
  static constexpr uint8_t kInit[] = {0x1B, 0x40};
  static constexpr uint8_t kLeftMargin[] = {0x1D, 0x4C, 0x00, 0x00};
  const uint8_t area_width[] = {0x1D, 0x57, static_cast<uint8_t>(print_width_ % 256),
                                static_cast<uint8_t>(print_width_ / 256)};
  Status set_up = line.send(kInit, Stage::Setup);
  if (set_up) sleeper_->sleep_for(milliseconds(100));
  if (set_up) set_up = line.send(area_width, Stage::Setup);
  if (set_up) set_up = line.send(kLeftMargin, Stage::Setup);
  if (!set_up) return failed_after_copies(0, std::move(set_up.error()));

  // ESC * bands of 3 bytes a column behind their 5-byte header.
  const BufferShape shape = bit_image_ ? BufferShape::bit_image(5 + size_t{3} * w) : BufferShape::command();
  for (uint32_t i = 1; i <= copies; ++i) {
    if (stop_requested()) return stopped_print(i - 1);
    if (copies > 1) log::info(kLogTarget, "[ESC/POS] 인쇄 {} / {}", i, copies);
    Status sent = line.send(*picture, Stage::Picture, shape);
    if (sent) sent = line.send(kCut, Stage::Cut);
    if (!sent) {
      // A copy counts once the line took its cut: once the stop has come, a
      // copy the line did not take counts as not printed, and any other
      // failure gives the job back owing it and those after it.
      if (stop_requested()) return stopped_print(i - 1, std::move(sent.error()));
      return failed_after_copies(i - 1, std::move(sent.error()));
    }
    sleeper_->sleep_for(milliseconds(200));
  }

  status_ = PrinterStatus::ready();
  log::info(kLogTarget, "[ESC/POS] 인쇄 완료: {}매 (이미지 {}x{})", copies, w, h);
  return fmt::format("{} 포트로 {}매 인쇄 완료 (이미지 {}x{})", port_name, copies, w, h);
}

Result<std::unique_ptr<SerialPort>> SerialPrinter::open_port() {
  SerialSettings settings = settings_for(config_, line_);
  Error last;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    if (attempt > 1) {
      sleeper_->sleep_for(milliseconds(500));
      log::debug(kLogTarget, "COM 포트 열기 재시도 {}/{}", attempt, kOpenAttempts);
    }
    auto port = opener_(config_.com_port, settings);
    if (port) return port;
    last = port.error();
  }
  return fail("COM 포트 열기 실패 (3회 재시도): {} ({}bps) — {}", config_.com_port, config_.baud_rate,
              last.full());
}

}  // namespace lumivista
