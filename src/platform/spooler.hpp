// Print-spooler access for raw jobs: a printer opened by name, and one RAW
// document holding a byte string. The system spooler is CUPS (it honours
// CUPS_SERVER); tests substitute their own Spooler to make steps fail.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace lumivista {

// One printer of a spooler, open for jobs. The document steps follow the
// spooler's own order: start_document, start_page, write, end_page,
// end_document; cancel_document withdraws a started document.
class SpoolerPrinter {
 public:
  virtual ~SpoolerPrinter() = default;
  virtual Status start_document(std::string_view doc_name) = 0;
  virtual Status start_page() = 0;
  // The number of bytes the spooler took.
  virtual Result<size_t> write(std::span<const uint8_t> bytes) = 0;
  virtual Status end_page() = 0;
  virtual Status end_document() = 0;
  virtual void cancel_document() = 0;
};

class Spooler {
 public:
  virtual ~Spooler() = default;
  // Fails when the spooler does not know the printer.
  virtual Result<std::unique_ptr<SpoolerPrinter>> open(std::string_view printer_name) = 0;

  // The machine's spooler (CUPS).
  static Spooler& system();
};

// An open printer; released (closed) when dropped.
class PrinterHandle {
 public:
  PrinterHandle(std::string name, std::unique_ptr<SpoolerPrinter> printer)
      : name_(std::move(name)), printer_(std::move(printer)) {}
  const std::string& name() const { return name_; }
  SpoolerPrinter& printer() const { return *printer_; }

 private:
  std::string name_;
  std::unique_ptr<SpoolerPrinter> printer_;
};

// Opens a printer by name; the error reads "프린터 열기 실패 (OpenPrinterW)"
// over the spooler's own error.
Result<PrinterHandle> open_spooler_printer(std::string_view printer_name,
                                           Spooler& spooler = Spooler::system());

// Sends `bytes` as one RAW document of one page. A step that fails gives its
// error ("StartDocPrinter 실패", ..., "WritePrinter: 일부만 전송됨 (n/len)"),
// and a started document is withdrawn so nothing half-sent stays queued.
Status send_raw_spooler_job(const PrinterHandle& handle, std::string_view doc_name,
                            std::span<const uint8_t> bytes);

}  // namespace lumivista
