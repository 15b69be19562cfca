/*
 * Turns a photo into a 1-bit label bitmap and sends it inside a text command stream as one raw
 * spooler document. print() decodes bytes and print_image() takes a finished picture; both meet in
 * print_source(), which checks status and size, runs the thermal pipeline, builds the stream and
 * opens the printer only once the stream is complete. connect() must have succeeded first, as it
 * sets the ready status tested there.
 */
#include "printer/win_spooler.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "image_proc/pipeline.hpp"
#include "printer/thermal_fit.hpp"

namespace lumivista {

namespace {

// Largest value a 16-bit header field can hold; it bounds the bytes per row and the row count, and
// print_source() uses it as the height limit too.
constexpr uint32_t kMax16 = 0xFFFF;

Error with_context(Error e, std::string line) {
  e.add_context(std::move(line));
  return e;
}

void append(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void line(std::vector<uint8_t>& out, std::string_view text) {
  append(out, text);
  append(out, "\r\n");
}

}  // namespace

// Lays out setup commands, the bitmap, then the cut and print commands. Both size checks come
// before the header casts, which would otherwise drop the high bits without notice.
Result<std::vector<uint8_t>> build_slcs_stream(const BixolonConfig& label, const image::Image& img,
                                               uint32_t copies) {
  const uint32_t w = img.width, h = img.height;
  // Rounds up to whole bytes, so 801 dots take 101 bytes and the last byte of a row is partly
  // padding.
  const uint32_t row_bytes = (w + 7) / 8;
  if (row_bytes > kMax16) return fail("라벨 비트맵 폭 {}px 이 SLCS 헤더 한도를 넘음", w);
  if (h > kMax16) return fail("라벨 비트맵 높이 {}px 이 SLCS 헤더 한도 65535 를 넘음", h);

  // The bitmap block: four zero bytes, bytes per row and rows (16-bit little
  // endian), then the rows with the leftmost dot in the top bit.
  std::vector<uint8_t> bitmap;
  bitmap.reserve(size_t{row_bytes} * h + 10);
  // Low byte first: a 2400-dot row is 300 bytes and is stored as 44, 1, because 300 = 1 * 256 +
  // 44.
  bitmap.insert(bitmap.end(), {0, 0, 0, 0, static_cast<uint8_t>(row_bytes & 0xFF),
                               static_cast<uint8_t>(row_bytes >> 8), static_cast<uint8_t>(h & 0xFF),
                               static_cast<uint8_t>(h >> 8)});
  const size_t start = bitmap.size();
  bitmap.resize(start + size_t{row_bytes} * h);
  // The pointer is taken after the resize, since growing a vector can move its storage. The rows
  // start behind the 8 header bytes.
  pack_dark_dots(img, bitmap.data() + start);

  std::vector<uint8_t> out;
  out.reserve(bitmap.size() + 96);
  line(out, "@");
  line(out, "CB");
  line(out, "STd");
  line(out, fmt::format("SW{}", label.label_width));
  line(out, fmt::format("SL{},{}", label.label_height, label.gap));
  // Speed is capped at 6 and density at 20 here as well, so a label that never went through
  // clamped() still gives values within those limits.
  line(out, fmt::format("SS{}", std::min<unsigned>(label.speed, 6)));
  line(out, fmt::format("SD{}", std::min<unsigned>(label.density, 20)));
  line(out, "SOT");
  // No line break may follow LD: the bitmap header comes directly after it, and an added CR LF
  // would shift the binary data by two bytes.
  append(out, "LD");
  out.insert(out.end(), bitmap.begin(), bitmap.end());
  line(out, "CUTy");
  // The copy count travels as a command, so the bitmap is in the stream once however many copies
  // are asked for.
  line(out, fmt::format("P1,{}", copies));
  return out;
}

WinSpoolerPrinter::WinSpoolerPrinter(BixolonConfig label, ImageProcessingConfig image_config, Spooler& spooler)
    : label_(std::move(label)), image_config_(image_config), spooler_(&spooler) {}

Result<std::unique_ptr<WinSpoolerPrinter>> WinSpoolerPrinter::from_profile(const PrinterProfile& profile,
                                                                           const ImageProcessingConfig& image_config,
                                                                           Spooler& spooler) {
  const auto* conn = profile.connection.get<Connection::WinSpooler>();
  if (!conn) return fail("WinSpoolerPrinter 는 Connection::WinSpooler 만 지원 (profile id={})", profile.id);
  BixolonConfig label = BixolonConfig::defaults();
  label.cups_printer_name = conn->printer_name;
  if (profile.print_width != 0) label.label_width = profile.print_width;
  if (profile.print_height != 0) label.label_height = profile.print_height;
  // clamped() runs last so that sizes taken from the profile pass through it as well as the
  // defaults.
  return std::make_unique<WinSpoolerPrinter>(label.clamped(), image_config, spooler);
}

// Opens the printer just to learn whether it can be reached by name. print_source() opens it again
// for each job, so no handle is held between jobs.
Status WinSpoolerPrinter::connect() {
  const std::string& name = label_.cups_printer_name;
  status_ = PrinterStatus::connecting();
  if (!open_spooler_printer(name, *spooler_)) {  // the handle is closed again at once
    log::debug(kLogTarget, "프린터 '{}' 없음", name);
    status_ = PrinterStatus::failed("프린터 없음");
    return fail("Windows 프린터 '{}' 를 찾을 수 없음", name);
  }
  log::debug(kLogTarget, "프린터 '{}' 확인 완료", name);
  status_ = PrinterStatus::ready();
  log::info(kLogTarget, "Windows 프린터 '{}' 연결 확인", name);
  return ok();
}

Status WinSpoolerPrinter::disconnect() {
  status_ = PrinterStatus::disconnected();
  return ok();
}

PrintResult WinSpoolerPrinter::print(std::span<const uint8_t> image_bytes, uint32_t copies) {
  // The label width is given to the reader already, and the same scratch_ serves reading here and
  // processing later, so two simultaneous prints on one object would share it.
  auto src =
      ThermalSource::read(image_bytes, label_.label_width, ThermalImageParams::from_config(image_config_), &scratch_);
  if (!src) return undecodable_picture(std::move(src.error()));
  return print_source(*src, copies);
}

PrintResult WinSpoolerPrinter::print_image(const image::Image& img, uint32_t copies) {
  return print_source(ThermalSource::of(img), copies);
}

PrintResult WinSpoolerPrinter::print_source(const ThermalSource& img, uint32_t copies) {
  if (!status_.is_ready()) return fail("프린터가 연결되지 않음");
  const uint32_t width = label_.label_width;
  // The constructor stores its label as given, so a width of 0 can arrive here; it is refused
  // before the width is used for the fit check and the pipeline.
  if (width == 0) return fail("라벨 폭이 0 이라 인쇄할 수 없음");
  // The bitmap header holds the height in 16 bits: refused before the
  // pipeline builds a picture that could never be sent.
  if (auto fits = check_thermal_fit({img.width(), img.height()}, width, kMax16,
                                    "라벨 비트맵 높이 {}px 이 SLCS 헤더 한도 65535 를 넘음");
      !fits) {
    return not_printable_here(std::move(fits.error()));
  }

  status_ = PrinterStatus::printing();
  log::info(kLogTarget, "[WinSpooler] 인쇄 시작: {}x{} dots, density={}, speed={}, copies={}", width,
            label_.label_height, label_.density, label_.speed, copies);
  auto processed = process_thermal_image(img, width, ThermalImageParams::from_config(image_config_), &scratch_);
  if (!processed) return fail(with_context(processed.error(), "이미지 처리 실패"));
  log::info(kLogTarget, "[WinSpooler] 이미지 처리 완료: {}x{}", processed->width, processed->height);

  auto stream = build_slcs_stream(label_, *processed, copies);
  if (!stream) return fail(stream.error());
  log::info(kLogTarget, "[WinSpooler] SLCS 완료: {} bytes", stream->size());

  {
    // The block ends the handle's life before the status turns ready, so the printer is no longer
    // held when the next job may start.
    auto handle = open_spooler_printer(label_.cups_printer_name, *spooler_);
    if (!handle) return fail(handle.error());
    if (auto st = send_raw_spooler_job(*handle, kDocumentName, *stream); !st) return fail(st.error());
  }

  status_ = PrinterStatus::ready();
  return fmt::format("Windows {}매 인쇄 완료 ({} 바이트)", copies, stream->size());
}

}  // namespace lumivista
