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

Error with_context(Error e, std::string line) {
  e.add_context(std::move(line));
  return e;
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

// A print the record of what its printer is owed stops: the record's line
// over why it cannot be believed, with that why beside it as the cause, for
// the line that fails the print.
PrintError refused_record(Error e) {
  const auto& lines = e.chain();
  if (lines.size() < 2) return failed_after_copies(0, std::move(e));
  Error why(lines.back());
  for (size_t i = lines.size() - 1; i-- > 1;) why.add_context(lines[i]);
  return failed_after_copies(0, std::move(e), std::move(why));
}

constexpr uint8_t kLineFeed[] = {0x0A};
constexpr uint8_t kCut[] = {0x1D, 0x56, 0x41, 0x01};
// The blank bytes that end a command cut short go out a piece at a time.
constexpr std::array<uint8_t, kPieceSize> kBlankPiece{};

// What a buffer is to the printer, for what it holds once the line took it.
enum class Stage : uint8_t { Setup, Picture, LineFeed, Cut, Blank };

// The port during one print: every send goes through it. One that the line
// takes only in part discards what is still queued and, while the port (and
// its lock) is held, keeps what the printer still expects of it, for
// whoever prints next on this printer.
class JobLine {
 public:
  JobLine(SerialPort& port, Sleeper& sleeper, const Printer& printer, std::filesystem::path record)
      : port_(port), sleeper_(sleeper), printer_(printer), record_(std::move(record)) {}

  // Ends first what an earlier print left owed on this printer: its blank
  // bytes, its LF, a cut. A stop between two pieces of the blank bytes ends
  // it with the rest still owed (stopped()).
  Status finish_owed(const OwedCommand& owed) {
    if (!owed.owes_anything()) return ok();
    log::info(SerialPrinter::kLogTarget, "[ESC/POS] 끊긴 명령 마무리: 빈 바이트 {}{} + 절단", owed.blank_bytes,
              owed.line_feed ? " + LF" : "");
    uncut_ = true;
    line_open_ = owed.line_feed;
    static const BufferShape kBlank = BufferShape::blank_bytes();
    Status sent = ok();
    if (owed.blank_bytes > 0) sent = send_run({}, owed.blank_bytes, Stage::Blank, &kBlank);
    if (sent && line_open_) sent = send(kLineFeed, Stage::LineFeed);
    if (sent) sent = send(kCut, Stage::Cut);
    if (!sent) {
      if (stopped_) return sent;
      return fail(std::move(sent.error().add_context("이전 인쇄의 끊긴 명령 마무리 실패")));
    }
    sleeper_.sleep_for(milliseconds(200));
    keep_owed(record_, OwedCommand::nothing());
    return ok();
  }

  // Whether a stop ended the completion of what was owed.
  bool stopped() const { return stopped_; }

  Status send(std::span<const uint8_t> bytes, Stage stage) { return send_run(bytes, bytes.size(), stage, nullptr); }
  Status send(const EscPosPicture& picture) {
    return send_run(picture.bytes, picture.bytes.size(), Stage::Picture, &picture.shape);
  }

 private:
  // `size` bytes: those of `bytes`, or blank ones when it is empty, read as
  // `shape` says (one command when none). Each piece is written whole and
  // flushed; what a flush returned from is on the line, what a write took
  // may or may not get there.
  Status send_run(std::span<const uint8_t> bytes, size_t size, Stage stage, const BufferShape* shape) {
    size_t offset = 0;
    while (offset < size) {
      // Blank bytes stand for no copy: a stop may end them anywhere, and
      // what they did not send stays owed.
      if (stage == Stage::Blank && printer_.stop_requested()) {
        stopped_ = true;
        return cut_short(Error::format("끊긴 명령 마무리 중 중지: 빈 바이트 {} 남음", size - offset), stage, shape, size,
                         offset, offset);
      }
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
  // printer may be inside at any point between is kept as owed.
  std::unexpected<Error> cut_short(Error why, Stage stage, const BufferShape* shape, size_t size, size_t sure,
                                   size_t taken) {
    if (auto dropped = port_.discard(); !dropped) {
      log::warn(SerialPrinter::kLogTarget, "{}", dropped.error().full());
    }
    if (stage == Stage::Picture && taken > 0) uncut_ = true;
    OwedCommand owed = owed_within(shape ? *shape : BufferShape::one_command(size), size, sure, taken);
    owed.line_feed = owed.line_feed || line_open_;
    owed.cut = owed.cut || owed.line_feed || uncut_;
    if (owed.owes_anything()) {
      log::warn(SerialPrinter::kLogTarget, "[ESC/POS] 끊긴 명령 기록: 빈 바이트 {}{} + 절단", owed.blank_bytes,
                owed.line_feed ? " + LF" : "");
      keep_owed(record_, owed);
    }
    return fail(std::move(why));
  }

  SerialPort& port_;
  Sleeper& sleeper_;
  const Printer& printer_;
  std::filesystem::path record_;
  // An LF is owed before the printer's line is fed (a band ended blank).
  bool line_open_ = false;
  // The printer may hold output not yet cut off.
  bool uncut_ = false;
  bool stopped_ = false;
};

}  // namespace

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

  auto port = open_port();
  if (!port) return fail(port.error());
  // Named after the device the port stands for, read while its lock is
  // held: every name of one printer shares its record.
  auto record = owed_record_path((*port)->device_name());
  if (!record) return fail(record.error());
  auto owed = owed_now(*record);
  if (!owed) return refused_record(std::move(owed.error()));
  JobLine line(**port, *sleeper_, *this, *record);
  if (auto st = line.finish_owed(*owed); !st) {
    // As for a copy, a completion the line did not take once the stop had
    // come is the stop's.
    if (line.stopped() || stop_requested()) return stopped_print(0, std::move(st.error()));
    return failed_after_copies(0, std::move(st.error()));
  }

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

  for (uint32_t i = 1; i <= copies; ++i) {
    if (stop_requested()) return stopped_print(i - 1);
    if (copies > 1) log::info(kLogTarget, "[ESC/POS] 인쇄 {} / {}", i, copies);
    Status sent = line.send(*picture);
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
