// The system spooler on Linux: CUPS jobs, raw or typed. libcups picks the
// server from CUPS_SERVER (or the client configuration), so tests point it at
// their own.
#include <cups/cups.h>

#include <cstring>

#include "common/log.hpp"
#include "platform/spooler.hpp"

namespace lumivista {

namespace {

constexpr std::string_view kTarget = "lumivista::printer::win_spooler";

std::string last_cups_text() {
  const char* text = cupsLastErrorString();
  return text && *text ? text : "unknown CUPS error";
}

Error cups_error(std::string_view what) { return Error(fmt::format("{}: {}", what, last_cups_text())); }

// A document step's failure: the CUPS call over CUPS's own reason.
Error step_error(std::string_view call) { return Error(last_cups_text()).add_context(std::string(call)); }

bool ipp_ok(ipp_status_t s) { return s <= IPP_STATUS_OK_EVENTS_COMPLETE; }

http_t* connect_server() {
  return httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
}

// A queue name becomes part of the request's resource path: keep it to the
// characters CUPS itself allows in queue names.
bool valid_queue_name(std::string_view name) {
  if (name.empty() || name.size() > 127) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '#' || c == '?' || c == '"' || c == '\'') {
      return false;
    }
  }
  return true;
}

class CupsPrinter final : public SpoolerPrinter {
 public:
  CupsPrinter(http_t* http, cups_dest_t* dest, std::string name)
      : http_(http), dest_(dest), name_(std::move(name)) {}
  ~CupsPrinter() override {
    cupsFreeDests(1, dest_);
    if (http_) httpClose(http_);
  }
  CupsPrinter(const CupsPrinter&) = delete;
  CupsPrinter& operator=(const CupsPrinter&) = delete;

  Status start_document(const SpoolerDocument& doc) override {
    cups_option_t* options = nullptr;
    int n = 0;
    for (const auto& [name, value] : doc.options) n = cupsAddOption(name.c_str(), value.c_str(), n, &options);
    job_id_ = cupsCreateJob(http_, name_.c_str(), doc.title.c_str(), n, options);
    cupsFreeOptions(n, options);
    if (job_id_ <= 0) {
      job_id_ = 0;
      return fail(step_error("cupsCreateJob"));
    }
    doc_name_ = doc.name;
    format_ = doc.format.empty() ? CUPS_FORMAT_RAW : doc.format;
    return ok();
  }

  Status start_page() override {
    if (cupsStartDocument(http_, name_.c_str(), job_id_, doc_name_.c_str(), format_.c_str(), 1) !=
        HTTP_STATUS_CONTINUE) {
      return fail(step_error("cupsStartDocument"));
    }
    sending_ = true;
    return ok();
  }

  Result<size_t> write(std::span<const uint8_t> bytes) override {
    if (!bytes.empty() && cupsWriteRequestData(http_, reinterpret_cast<const char*>(bytes.data()),
                                               bytes.size()) != HTTP_STATUS_CONTINUE) {
      return fail(step_error("cupsWriteRequestData"));
    }
    return bytes.size();
  }

  // A CUPS document has no pages of its own: it ends as a whole.
  Status end_page() override { return ok(); }

  Status end_document() override {
    sending_ = false;
    if (!ipp_ok(cupsFinishDocument(http_, name_.c_str()))) return fail(step_error("cupsFinishDocument"));
    job_id_ = 0;
    return ok();
  }

  void cancel_document() override {
    if (job_id_ == 0) return;
    if (sending_) {
      // The document request is half written; dropping the connection ends
      // it without handing the partial document to the printer.
      httpClose(http_);
      http_ = connect_server();
      sending_ = false;
    }
    if (!http_ || !ipp_ok(cupsCancelJob2(http_, name_.c_str(), job_id_, 0))) {
      log::warn(kTarget, "CUPS 작업 {} 취소 실패: {}", job_id_, cupsLastErrorString());
    }
    job_id_ = 0;
  }

  int job_id() const override { return job_id_; }

 private:
  http_t* http_;
  cups_dest_t* dest_;
  std::string name_;
  std::string doc_name_;
  std::string format_;
  int job_id_ = 0;
  bool sending_ = false;
};

class CupsSpooler final : public Spooler {
 public:
  Result<std::unique_ptr<SpoolerPrinter>> open(std::string_view printer_name) override {
    if (!valid_queue_name(printer_name)) return fail("invalid printer name: '{}'", printer_name);
    http_t* http = connect_server();
    if (!http) return fail(cups_error(fmt::format("connect to CUPS at {}", cupsServer())));
    std::string name(printer_name);
    cups_dest_t* dest = cupsGetNamedDest(http, name.c_str(), nullptr);
    if (!dest) {
      Error e = ipp_ok(cupsLastError()) ? Error::format("printer '{}' does not exist", name)
                                        : cups_error(fmt::format("printer '{}'", name));
      httpClose(http);
      return fail(std::move(e));
    }
    return std::unique_ptr<SpoolerPrinter>(new CupsPrinter(http, dest, std::move(name)));
  }

  Result<std::vector<std::string>> printer_names() override {
    cups_dest_t* dests = nullptr;
    int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    // No destination at all comes with "not found"; any other status is a
    // daemon that could not be asked. One that could not be reached (no
    // daemon, or no descriptor for the socket) CUPS tells with the text of
    // a later call's errno, not the connection's: said as what it is.
    if (n <= 0) {
      cupsFreeDests(n, dests);
      const ipp_status_t status = cupsLastError();
      if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) {
        return fail("CUPS 프린터 목록 조회 실패: {} 에 연결할 수 없음", cupsServer());
      }
      if (!ipp_ok(status) && status != IPP_STATUS_ERROR_NOT_FOUND) {
        return fail(cups_error(fmt::format("CUPS 프린터 목록 조회 실패 ({})", cupsServer())));
      }
      return std::vector<std::string>{};
    }
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      // Instances are option sets of a queue, not printers of their own.
      if (dests[i].instance == nullptr && dests[i].name != nullptr) names.emplace_back(dests[i].name);
    }
    cupsFreeDests(n, dests);
    return names;
  }
};

}  // namespace

Spooler& Spooler::system() {
  static CupsSpooler spooler;
  return spooler;
}

}  // namespace lumivista
