// The document sequences shared by every spooler backend: the RAW document
// and the submitted document with its job options.
#include "platform/spooler.hpp"

#include <algorithm>
#include <vector>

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
  if (auto st = p.start_document(SpoolerDocument::raw(doc_name)); !st) {
    return step_failed("StartDocPrinter 실패", st.error());
  }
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

bool spooler_printer_exists(std::string_view printer_name, Spooler& spooler) {
  return spooler.open(printer_name).has_value();
}

Result<int> submit_spooler_document(std::string_view printer_name, const SpoolerDocument& doc,
                                    const SpoolerDocumentReader& read, Spooler& spooler) {
  // The backend's error names its own call first; the printer and the job
  // take that place here.
  auto located = [](std::string where, const Error& cause) {
    return fail(Error(cause.root_cause()).add_context(std::move(where)));
  };
  // Opening is the first contact with the spooler, part of creating the job.
  auto opened = spooler.open(printer_name);
  if (!opened) return located(fmt::format("cupsCreateJob ({})", printer_name), opened.error());
  SpoolerPrinter& p = **opened;
  if (auto st = p.start_document(doc); !st) {
    return located(fmt::format("cupsCreateJob ({})", printer_name), st.error());
  }
  const int id = p.job_id();
  // From here on a failure withdraws the job, so no partial document prints.
  auto abandon = [&](std::string_view call, const Error& cause) -> Result<int> {
    p.cancel_document();
    return located(fmt::format("{} ({} job {})", call, printer_name, id), cause);
  };
  if (auto st = p.start_page(); !st) return abandon("cupsStartDocument", st.error());
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    auto got = read(buffer);
    if (!got) return abandon("read", got.error());
    if (*got == 0) break;
    auto chunk = std::span<const uint8_t>(buffer).first(*got);
    auto written = p.write(chunk);
    if (!written) return abandon("cupsWriteRequestData", written.error());
    if (*written != chunk.size()) {
      return abandon("cupsWriteRequestData", Error::format("일부만 전송됨 ({}/{})", *written, chunk.size()));
    }
  }
  if (auto st = p.end_page(); !st) return abandon("cupsFinishDocument", st.error());
  if (auto st = p.end_document(); !st) return abandon("cupsFinishDocument", st.error());
  return id;
}

Result<int> submit_spooler_bytes(std::string_view printer_name, const SpoolerDocument& doc,
                                 std::span<const uint8_t> bytes, Spooler& spooler) {
  auto read = [&](std::span<uint8_t> buffer) -> Result<size_t> {
    size_t n = std::min(buffer.size(), bytes.size());
    std::copy_n(bytes.begin(), n, buffer.begin());
    bytes = bytes.subspan(n);
    return n;
  };
  return submit_spooler_document(printer_name, doc, read, spooler);
}

}  // namespace lumivista
