// The RAW document sequence shared by every spooler backend.
#include "platform/spooler.hpp"

#include "common/log.hpp"

namespace lumivista {

namespace {
constexpr std::string_view kTarget = "lumivista::printer::win_spooler";

// The step texts stand alone; the spooler's own reason goes to the debug log.
std::unexpected<Error> step_failed(std::string_view text, const Error& cause) {
  log::debug(kTarget, "{}: {}", text, cause.full());
  return fail(std::string(text));
}
}  // namespace

Result<PrinterHandle> open_spooler_printer(std::string_view printer_name, Spooler& spooler) {
  auto printer = spooler.open(printer_name);
  if (!printer) {
    Error e = printer.error();
    e.add_context("프린터 열기 실패 (OpenPrinterW)");
    return fail(std::move(e));
  }
  return PrinterHandle(std::string(printer_name), std::move(*printer));
}

Status send_raw_spooler_job(const PrinterHandle& handle, std::string_view doc_name,
                            std::span<const uint8_t> bytes) {
  SpoolerPrinter& p = handle.printer();
  if (auto st = p.start_document(doc_name); !st) return step_failed("StartDocPrinter 실패", st.error());
  // From here on a failure withdraws the document, so the printer never
  // receives a partial one.
  auto abandon = [&](std::unexpected<Error> e) -> Status {
    p.cancel_document();
    return e;
  };
  if (auto st = p.start_page(); !st) return abandon(step_failed("StartPagePrinter 실패", st.error()));
  auto written = p.write(bytes);
  if (!written) return abandon(step_failed("WritePrinter 실패", written.error()));
  if (*written != bytes.size()) {
    return abandon(fail("WritePrinter: 일부만 전송됨 ({}/{})", *written, bytes.size()));
  }
  if (auto st = p.end_page(); !st) return abandon(step_failed("EndPagePrinter 실패", st.error()));
  if (auto st = p.end_document(); !st) return abandon(step_failed("EndDocPrinter 실패", st.error()));
  log::info(kTarget, "Windows Spooler 인쇄 전송 완료: {} bytes", bytes.size());
  return ok();
}

}  // namespace lumivista
