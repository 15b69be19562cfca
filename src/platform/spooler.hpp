// Print-spooler access: a printer opened by name, the installed printers, a
// RAW document holding a byte string, and a document of a given type with the
// job's options (page size, copies, media, cut). The system spooler is CUPS
// (it honours CUPS_SERVER); tests substitute their own Spooler to make steps
// fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace lumivista {

// One document, sent as a job of its own.
struct SpoolerDocument {
  std::string title;   // the job's name
  std::string name;    // the document's own name
  std::string format;  // MIME type of the bytes; empty for raw bytes the printer takes as they are
  // The spooler's named job options, passed on as given ("copies", "media", ...).
  std::vector<std::pair<std::string, std::string>> options;

  // A raw document whose job carries its name.
  static SpoolerDocument raw(std::string_view name) { return {std::string(name), std::string(name), {}, {}}; }
};

// One printer of a spooler, open for jobs. The document steps follow the
// spooler's own order: start_document, start_page, write, end_page,
// end_document; cancel_document withdraws a started document.
class SpoolerPrinter {
 public:
  virtual ~SpoolerPrinter() = default;
  virtual Status start_document(const SpoolerDocument& doc) = 0;
  virtual Status start_page() = 0;
  // The number of bytes the spooler took.
  virtual Result<size_t> write(std::span<const uint8_t> bytes) = 0;
  virtual Status end_page() = 0;
  virtual Status end_document() = 0;
  virtual void cancel_document() = 0;
  // The spooler's id of the started job.
  virtual int job_id() const = 0;
};

class Spooler {
 public:
  virtual ~Spooler() = default;
  // Fails when the spooler does not know the printer.
  virtual Result<std::unique_ptr<SpoolerPrinter>> open(std::string_view printer_name) = 0;
  // The names of the installed printers, empty when none is installed; an
  // error when the spooler could not be asked, which tells nothing of them.
  virtual Result<std::vector<std::string>> printer_names() = 0;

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

// Whether the spooler knows the printer; a name it refuses is unknown.
bool spooler_printer_exists(std::string_view printer_name, Spooler& spooler = Spooler::system());

// Gives the next bytes of a document in `buffer` and their number, 0 at the end.
using SpoolerDocumentReader = std::function<Result<size_t>(std::span<uint8_t> buffer)>;

// Submits one document as a job of its own to the printer and gives the job's
// id. The printer is opened by name as open_spooler_printer does. A step that
// fails gives "<call> (<printer>)" (creating the job) or "<call> (<printer> job
// <id>)" over its cause, the steps named after the CUPS calls that carry them,
// and a created job is withdrawn, a half-sent document included.
Result<int> submit_spooler_document(std::string_view printer_name, const SpoolerDocument& doc,
                                    const SpoolerDocumentReader& read, Spooler& spooler = Spooler::system());
Result<int> submit_spooler_bytes(std::string_view printer_name, const SpoolerDocument& doc,
                                 std::span<const uint8_t> bytes, Spooler& spooler = Spooler::system());

}  // namespace lumivista
