/*
 * Prints a label photo as two jobs for one printer name: a short raw settings document written
 * through the spooler, then the photo handed to a PowerShell print script. print() needs connect()
 * to have run, which sets the status it tests and contacts no printer. A failed settings job is
 * logged and the photo still goes out, so the script's result alone decides what print() returns.
 */
#include "printer/win_gdi.hpp"

#include "common/log.hpp"
#include "printer/scripts.hpp"

namespace lumivista {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> step_failed(std::string_view text, Error cause) {
  cause.add_context(std::string(text));
  return fail(std::move(cause));
}

}  // namespace

// The handle takes over the opened printer and p is a reference into it, so the handle has to stay
// alive until the last call. A failure to open or to start the document returns directly, as there
// is no document to cancel yet; later failures go through abandon.
Status send_zpl_prefix(std::string_view printer_name, Spooler& spooler) {
  const std::string_view zpl = WinGdiPrinter::kZplPrefix;
  auto opened = spooler.open(printer_name);
  if (!opened) return step_failed(fmt::format("OpenPrinterW 실패 ({})", printer_name), opened.error());
  PrinterHandle handle(std::string(printer_name), std::move(*opened));
  SpoolerPrinter& p = handle.printer();

  if (auto st = p.start_document(SpoolerDocument::raw(WinGdiPrinter::kZplDocumentName)); !st) {
    return step_failed("StartDocPrinter 실패", st.error());
  }
  // A half-sent prefix would leave the printer inside a label format.
  auto abandon = [&](std::unexpected<Error> e) -> Status {
    p.cancel_document();
    return e;
  };
  if (auto st = p.start_page(); !st) return abandon(step_failed("StartPagePrinter 실패", st.error()));
  auto written = p.write(std::span(reinterpret_cast<const uint8_t*>(zpl.data()), zpl.size()));
  if (!written) return abandon(step_failed("WritePrinter 실패", written.error()));
  // A write can succeed and still take fewer bytes than offered. The prefix is 33 bytes, so a
  // count of 20 cancels the document just as an error would.
  if (*written != zpl.size()) return abandon(fail("WritePrinter 일부만 전송: {}/{}", *written, zpl.size()));
  if (auto st = p.end_page(); !st) return abandon(step_failed("EndPagePrinter 실패", st.error()));
  if (auto st = p.end_document(); !st) return abandon(step_failed("EndDocPrinter 실패", st.error()));
  return ok();
}

WinGdiPrinter::WinGdiPrinter(std::string printer_name, uint32_t label_width_mm, uint32_t label_height_mm,
                             Spooler& spooler)
    : printer_name_(std::move(printer_name)),
      width_mm_(label_width_mm),
      height_mm_(label_height_mm),
      spooler_(&spooler) {}

Result<std::unique_ptr<WinGdiPrinter>> WinGdiPrinter::from_profile(const PrinterProfile& profile, Spooler& spooler) {
  // get() yields null when the profile holds another kind of connection, which becomes an error
  // naming the profile.
  const auto* conn = profile.connection.get<Connection::WinSpooler>();
  if (!conn) return fail("WinGdiPrinter 는 Connection::WinSpooler 만 지원 (profile id={})", profile.id);
  return std::make_unique<WinGdiPrinter>(conn->printer_name, kLabelWidthMm, kLabelHeightMm, spooler);
}

Status WinGdiPrinter::connect() {
  status_ = PrinterStatus::ready();
  log::info(kLogTarget, "[WinGdi] 프린터 '{}' 준비 (검증은 인쇄 시 수행)", printer_name_);
  return ok();
}

Status WinGdiPrinter::disconnect() {
  status_ = PrinterStatus::disconnected();
  return ok();
}

PrintResult WinGdiPrinter::print(std::span<const uint8_t> image_bytes, uint32_t copies) {
  // Both refusals come before the status changes, so a refused job leaves the status as it was.
  if (!status_.is_ready()) return fail(std::string(kNotConnectedText));
  // The name becomes an argument of a child process: one that reads as an
  // option or carries control characters never gets that far.
  if (!is_safe_printer_name(printer_name_)) return fail(std::string(kUnsafePrinterNameText));

  status_ = PrinterStatus::printing();
  log::info(kLogTarget, "[WinGdi] 인쇄 시작: printer={} {}×{}mm copies={} ({} bytes)", printer_name_, width_mm_,
            height_mm_, copies, image_bytes.size());

  if (auto st = send_zpl_prefix(printer_name_, *spooler_); st) {
    log::debug(kLogTarget, "[WinGdi] ZPL prefix 송출 완료 ({}B)", kZplPrefix.size());
  } else {
    log::warn(kLogTarget, "[WinGdi] ZPL prefix 송출 실패 (GDI 인쇄는 계속 진행): {}", st.error().full());
  }

  // The callback captures locals by reference, which holds because print_through_script calls it
  // before returning and does not keep it.
  auto result = print_through_script(
      "lumivista_zd230", image_bytes,
      [&](const fs::path& image) {
        fs::path script = write_zd230_print_script();
        restore_missing_print_script(script, zd230_print_script_text(), kLogTarget, "[WinGdi]");
        log::debug(kLogTarget, "[WinGdi] PowerShell 호출: printer={} script={} img={} {}x{}mm copies={}",
                   printer_name_, script.string(), image.string(), width_mm_, height_mm_, copies);
        return zd230_script_command(script, image, printer_name_, width_mm_, height_mm_, copies);
      },
      time_limit_);
  // Set before the result is looked at, so a failed job also leaves the printer ready and the next
  // one needs no new connect().
  status_ = PrinterStatus::ready();
  if (!result) return result;

  log::info(kLogTarget, "[WinGdi] 인쇄 완료: {}", *result);
  return fmt::format("WinGdi {} 매 인쇄 완료 ({})", copies, *result);
}

}  // namespace lumivista
